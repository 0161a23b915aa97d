#include "service/pages.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

TEST(Pages, RendersEscapedValuesAndDropsUnknownNames) {
  EXPECT_EQ(render_template_text("<p>{{ version }}|{{lan_ip}}|{{ missing }}</p>",
                                 {{"version", "1.4.0"}, {"lan_ip", "<b>&\"'"}}),
            "<p>1.4.0|&lt;b&gt;&amp;&quot;&#39;|</p>");
  EXPECT_EQ(render_template_text("a {{ unclosed", {}), "a {{ unclosed");
}

TEST(Pages, EveryShippedTemplateRenders) {
  for (const char* name : {"index.html", "tablet.html", "mirror.html", "pair.html"}) {
    auto html = render_template("templates", name, {{"version", "1.4.0"}});
    EXPECT_NE(html.find("<html"), std::string::npos) << name;
    EXPECT_EQ(html.find("{{"), std::string::npos) << name;
  }
  EXPECT_NE(render_template("templates", "index.html", {{"version", "1.4.0"}}).find("1.4.0"), std::string::npos);
  EXPECT_THROW(render_template("templates", "nope.html", {}), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace mwk::service
