/*
 * Checks the relay address rules, the pairing payload strings and the QR image builder. A table of
 * addresses fixes the exact verdict and reason sentence validate_relay_url gives each one, and
 * ties parse_relay_url's success to that verdict. Further tests check that every public form of a
 * relay address drops the computer key, and that each pairing road builds its own payload.
 * qr_png's output must decode back to exactly its payload, at the smallest symbol size that holds
 * it.
 */
#include "links/pairing.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "links/qr_png.h"
#include "links/relay_url.h"
#include "tests/support/zbar.h"

namespace mwk::links {
namespace {

// Exactly 16 characters, the shortest key the cases below accept ("short" is refused), so every
// valid case sits on the lower length bound.
const std::string KEY = "K3y_of-sixteen16";  // 16 allowed characters

// Each case pairs an address with the one reason sentence expected for it. A valid address must
// come back with an empty reason, and a refused one with exactly this text.
TEST(RelayUrl, ChecksTheAddressInOrder) {
  struct Case {
    std::string url;
    std::string reason;  // empty: valid
  };
  // Empty and all-space input count as valid, meaning no relay is set up, yet parse to nothing.
  // The other valid rows cover an upper-case scheme, the ?pc_key= query form, a port with a deeper
  // path prefix, an 80-character room and a 128-character key. The "%21" row shows the key is
  // checked as written, not URL-decoded.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"https://relay.example/mathwick/r/abcdefgh#pc=" + KEY, ""},
      {"HTTPS://relay.example/r/abcdefgh?pc_key=" + KEY, ""},
      {"https://relay.example:8443/a/b/r/" + std::string(80, 'x') + "#pc=" + std::string(128, 'k'), ""},
      {"http://relay.example/r/abcdefgh#pc=" + KEY, "中继地址必须以 https:// 开头（不接受 http://）"},
      {"relay.example/r/abcdefgh#pc=" + KEY, "中继地址必须以 https:// 开头（不接受 http://）"},
      {"https:///r/abcdefgh#pc=" + KEY, "中继地址缺少域名"},
      {"https://relay.example/abcdefgh#pc=" + KEY,
       "中继地址格式不对，应形如 https://域名/mathwick/r/<房间码>#pc=<电脑端密钥>"},
      {"https://relay.example/r/abcdefgh/x#pc=" + KEY,
       "中继地址格式不对，应形如 https://域名/mathwick/r/<房间码>#pc=<电脑端密钥>"},
      {"https://relay.example/r/abcdefg#pc=" + KEY, "房间码只能是 8～80 位字母、数字、-、_"},
      {"https://relay.example/r/abcd.efgh#pc=" + KEY, "房间码只能是 8～80 位字母、数字、-、_"},
      {"https://relay.example/r/ROOM1234", "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）"},
      {"https://relay.example/r/ROOM1234#pc=", "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）"},
      {"https://relay.example/r/ROOM1234#pc=short", "电脑端密钥只能是 16～128 位字母、数字、-、_"},
      {"https://relay.example/r/ROOM1234?pc_key=" + KEY + "%21", "电脑端密钥只能是 16～128 位字母、数字、-、_"},
  };
  for (const auto& c : cases) {
    auto check = validate_relay_url(c.url);
    EXPECT_EQ(check.valid, c.reason.empty()) << c.url;
    EXPECT_EQ(check.reason, c.reason) << c.url;
    // Parsing must succeed exactly when the address is valid and still non-blank after trimming,
    // so a blank address gives no target even though it is "valid".
    EXPECT_EQ(parse_relay_url(c.url).has_value(), c.reason.empty() && !trim_view(c.url).empty()) << c.url;
  }
}

TEST(RelayUrl, PublicFormsCarryNoKey) {
  auto query = parse_relay_url("https://H/r/abcdefgh?pc_key=" + KEY);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->public_url, "https://H/r/abcdefgh");
  EXPECT_EQ(query->api_root, "https://H/api/pc");
  EXPECT_EQ(query->pc_key, KEY);
  EXPECT_EQ(query->room, "abcdefgh");
  // Outer spaces, a slash after the room and spaces around the key are all tolerated. The host
  // keeps its port, and the "/a/b" prefix carries into both api_root and public_url.
  auto fragment = parse_relay_url(" https://H:8443/a/b/r/abcdefgh/#pc= " + KEY + " ");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->api_root, "https://H:8443/a/b/api/pc");
  EXPECT_EQ(fragment->public_url, "https://H:8443/a/b/r/abcdefgh");
  EXPECT_EQ(fragment->host, "H:8443");
  EXPECT_EQ(fragment->pc_key, KEY);

  EXPECT_EQ(public_relay_url("https://H/m/r/abcdefgh#pc=" + KEY), "https://H/m/r/abcdefgh");
  // Only the pc_key parameter is removed; the other parameters keep their order, and the slash
  // after the room is dropped.
  EXPECT_EQ(public_relay_url("https://H/r/abcdefgh/?lang=zh&pc_key=" + KEY + "&x=1"), "https://H/r/abcdefgh?lang=zh&x=1");
  EXPECT_EQ(public_relay_url("https://H/r/abcdefgh?pc_key=" + KEY), "https://H/r/abcdefgh");
  // Even with no room path, the public form loses its trailing slash; blank input gives an empty
  // string.
  EXPECT_EQ(public_relay_url("https://H/"), "https://H");
  EXPECT_EQ(public_relay_url("  "), "");

  // Worked numbers: an 8-character room keeps its first four characters and then shows four stars.
  // A 4-character room is fully starred, and empty stays empty.
  EXPECT_EQ(mask_room("abcdefgh"), "abcd****");
  EXPECT_EQ(mask_room("abcd"), "****");
  EXPECT_EQ(mask_room(""), "");
}

// The Wi-Fi payload carries base, token and v=2. The USB payload is fixed to loopback port 52700.
// The relay payload is the public address, or a fixed marker when no address is set.
// parse_pair_kind matches case-sensitively, so "WIFI" is refused.
TEST(PairingPayload, EachRoadHasItsForm) {
  EXPECT_EQ(wifi_pair_payload("http://192.168.1.5:53735", std::string(64, 'a')),
            "mwk://pair?base=http://192.168.1.5:53735&token=" + std::string(64, 'a') + "&v=2");
  EXPECT_EQ(usb_pair_payload(), "mwk://pair?base=http://127.0.0.1:52700&v=2");
  EXPECT_EQ(relay_pair_payload(""), "mathwick://relay-not-configured");
  EXPECT_EQ(relay_pair_payload("https://relay.example/m/r/abcdefgh#pc=" + KEY), "https://relay.example/m/r/abcdefgh");
  EXPECT_EQ(parse_pair_kind("usb"), PairKind::usb);
  EXPECT_EQ(parse_pair_kind("WIFI"), std::nullopt);
}

// Reads the image width from the PNG header, which is big-endian in bytes 16–19, after the 8-byte
// signature and the IHDR chunk's length and type. at() throws on an image shorter than 20 bytes.
int png_width(const std::string& png) {
  auto byte = [&](int i) { return static_cast<unsigned char>(png.at(static_cast<std::size_t>(i))); };
  return (byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19);
}

// The payloads include non-ASCII host and path text, so byte-mode encoding of UTF-8 must
// round-trip through a real QR decoder.
TEST(QrPng, DecodesToExactlyThePayload) {
  const std::string payloads[] = {
      wifi_pair_payload("http://192.168.1.5:53735", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
      usb_pair_payload(),
      RELAY_NOT_CONFIGURED,
      "https://relay.example/mathwick/r/Room_2024-abc?lang=zh",
      "https://中继.example/r/教室房间",
  };
  for (const auto& payload : payloads) {
    auto png = qr_png(payload);
    // Bytes 1–3 of a PNG signature spell "PNG".
    ASSERT_EQ(png.substr(1, 3), "PNG");
    int side = png_width(png);
    // 10 pixels a module; versions are 21 + 4k modules wide, plus 4 quiet modules each side.
    EXPECT_EQ(side % 10, 0);
    // Worked number: version 3 is 29 modules plus 8 quiet modules, which is 37 × 10 = 370 pixels;
    // 370/10 − 8 − 21 = 8, a multiple of 4.
    EXPECT_EQ((side / 10 - 8 - 21) % 4, 0) << side;
    EXPECT_EQ(mwk::testing::decode_qr_png(png), payload);
  }
  // The smallest version that holds the text: 42 bytes fit version 3 at level M.
  EXPECT_EQ(png_width(qr_png(usb_pair_payload())), (29 + 8) * 10);
}

TEST(QrPng, RefusesTextBeyondTheLargestVersion) {
  // Text too long for any version must throw BadInput rather than yield an image, which is why the
  // fuzz target catches that error.
  EXPECT_THROW(qr_png(std::string(3000, 'a')), BadInput);
}

}  // namespace
}  // namespace mwk::links
