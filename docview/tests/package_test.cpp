#include <gtest/gtest.h>

#include "docview/docx_content.h"
#include "docview/flat_opc.h"
#include "docview/picture_store.h"
#include "docview/tests/package_builder.h"
#include "foundation/digest.h"
#include "foundation/errors.h"

namespace mwk::docview {
namespace {

using testing::PackageBuilder;
using testing::para;

// "GIF8" and "WMF!" as base64: small distinct media parts.
const char* const GIF = "R0lGOA==";
const char* const OTHER = "V01GIQ==";

TEST(FlatOpc, MismatchedClosingTagIsReadInRecoveringMode) {
  PackageBuilder builder;
  builder.body = para("第一段") + "<w:p><w:r><w:t>第二段</w:t></w:r></w:x></w:p>" + para("第三段");
  const auto result = parse(builder.build(), nullptr);
  ASSERT_GE(result.blocks.size(), 2u);
  EXPECT_EQ(result.blocks[0]["items"][0]["s"], "第一段");
}

TEST(FlatOpc, TextThatIsNotXmlIsNotReadyWithBadXml) {
  for (const std::string text : {"这不是 XML", "", "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><pkg:package/>"}) {
    try {
      (void)parse(text, nullptr);
      FAIL() << "parsed: " << text;
    } catch (const NotReady& e) {
      EXPECT_EQ(e.code(), "bad_xml");
      EXPECT_EQ(e.message(), "这份文档暂时无法映射到平板");
      EXPECT_EQ(e.hint(), "保存后重新打开文档再试");
    }
  }
}

TEST(FlatOpc, RelationshipTargetsResolveToMediaParts) {
  PackageBuilder builder;
  builder.rels = {{"rId1", "../media/image3.wmf"}, {"rId2", "media/missing/image9.png"}, {"rId3", "/word/media/image3.wmf"},
                  {"rId4", "media/none.png"}, {"rId5", "media/broken.png"}};
  builder.media = {{"/word/media/image3.wmf", OTHER}, {"/word/elsewhere/image9.png", GIF},
                   {"/word/media/broken.png", "@@@not base64@@@"}};
  const Package package = Package::from_flat_opc(builder.build());
  EXPECT_EQ(package.media_by_rid("rId1")->first, "/word/media/image3.wmf");
  EXPECT_EQ(*package.media_by_rid("rId1")->second, "WMF!");
  EXPECT_EQ(package.media_by_rid("rId2")->first, "/word/elsewhere/image9.png");
  EXPECT_EQ(package.media_by_rid("rId3")->first, "/word/media/image3.wmf");
  EXPECT_FALSE(package.media_by_rid("rId4"));
  EXPECT_FALSE(package.media_by_rid("rId5"));  // broken base64 is skipped
  EXPECT_FALSE(package.media_by_rid("rId9"));
  EXPECT_EQ(Package::part_name_of_target("media/image1.png"), "/word/media/image1.png");
  EXPECT_EQ(Package::part_name_of_target("../media/image1.png"), "/word/media/image1.png");
}

TEST(FlatOpc, Base64ToleratesLineBreaksAndRefusesOtherCharacters) {
  EXPECT_EQ(decode_base64("R0lG\r\nOA==", 100), "GIF8");
  EXPECT_EQ(decode_base64("R0lGOA", 100), "GIF8");
  EXPECT_FALSE(decode_base64("R0l*GOA==", 100));
  EXPECT_FALSE(decode_base64("R0lGOA==R0lG", 100));
  EXPECT_FALSE(decode_base64("R0lGOA==", 3));  // larger than allowed
}

std::string picture(const std::string& rid, const std::string& crop = "") {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"1270000\" cy=\"635000\"/><a:graphic><a:graphicData><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"" + rid + "\"/>" + crop +
         "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

TEST(PictureKeys, SameBytesShareTheHashAndCropsAreSuffixes) {
  PackageBuilder builder;
  builder.rels = {{"rId1", "media/a.gif"}, {"rId2", "media/b.gif"}, {"rId3", "media/gone.gif"}};
  builder.media = {{"/word/media/a.gif", GIF}, {"/word/media/b.gif", GIF}};
  builder.body = "<w:p>" + picture("rId1") + picture("rId2") +
                 picture("rId1", "<a:srcRect l=\"0\" t=\"12500\" r=\"50000\" b=\"-3\"/>") + picture("rId3") + "</w:p>";
  const auto result = parse(builder.build(), nullptr);
  const auto& items = result.blocks[0]["items"];
  ASSERT_EQ(items.size(), 3u);  // the unresolved relationship gives no picture
  const std::string plain = "m" + md5_hex("GIF8").substr(0, 16);
  EXPECT_EQ(items[0]["key"], plain);
  EXPECT_EQ(items[1]["key"], plain);
  EXPECT_EQ(items[2]["key"], plain + "_c0_12500_50000_0");
  EXPECT_EQ(items[0]["w"], 100.0);
  EXPECT_EQ(items[0]["h"], 50.0);
  EXPECT_EQ(result.content->images().pictures().size(), 2u);
  EXPECT_EQ(result.content->images().pictures().at(plain).bytes, "GIF8");
}

TEST(PictureKeys, DescriptionTextSortsKeysWithSpacedSeparators) {
  const Json description = Json::parse(R"({"w": 100.0, "h": 50, "items": [{"t": "text", "s": "电源", "b": false}]})");
  EXPECT_EQ(description_text(description),
            R"({"h": 50, "items": [{"b": false, "s": "电源", "t": "text"}], "w": 100.0})");
  PictureStore store;
  const std::string key = store.add_vector(description);
  EXPECT_EQ(key, "v" + md5_hex(description_text(description)).substr(0, 16));
  EXPECT_EQ(store.pictures().at(key).part_name, VECTOR_PART);
}

TEST(DocxPackage, ZipBytesThatAreNotAPackageAreBadInput) {
  EXPECT_THROW(Package::from_docx_bytes("PK\x03\x04 truncated"), BadInput);
}

}  // namespace
}  // namespace mwk::docview
