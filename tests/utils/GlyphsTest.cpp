// The buttons' pictures: each a well-formed 16 x 16 XPM that a backend can draw, and on the button
// the window's layout gives it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recording/VornalTalvoxSpeech2TextViewFormUnit.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "tests/support/ModuleFixture.h"
#include "utils/Glyphs.h"

namespace {

// Checks the glyph tables in two ways. The first test parses each one as XPM text, header, colour
// rows, then pixel rows; the second builds both windows and compares what their buttons hold with
// the same tables. The table of named glyphs feeds the first test alone, with the names going into
// failure messages. Only the second test uses the module fixture, because it constructs forms.
struct TNamedGlyph {
  const char* Name;
  vcl::TGlyph Glyph;
};
const TNamedGlyph all[] = {{"Close", glyphs::Close}, {"Analyse", glyphs::Analyse}, {"Apply", glyphs::Apply}};

TEST(GlyphsTest, EachIsA16By16XpmWhosePixelsAllHaveAColour) {
  for (const auto& [name, glyph] : all) {
    ASSERT_FALSE(glyph.empty()) << name;
    std::istringstream header(glyph[0]);
    int width = 0, height = 0, colours = 0, perPixel = 0;
    header >> width >> height >> colours >> perPixel;
    EXPECT_EQ(width, 16) << name;
    EXPECT_EQ(height, 16) << name;
    ASSERT_EQ(perPixel, 1) << name;
    // One string for the header, one for each colour and one for each line of pixels: 3 colours
    // and height 16 need 1 + 3 + 16 = 20. It stops the test on a mismatch because the loops below
    // index the glyph by these counts.
    ASSERT_EQ(glyph.size(), static_cast<std::size_t>(1 + colours + height)) << name;
    std::map<char, std::string> palette;
    for (int i = 1; i <= colours; ++i) {
      const std::string row = glyph[i];
      ASSERT_GE(row.size(), 5u) << name << " colour " << row;
      EXPECT_EQ(row.substr(1, 3), " c ") << name << " colour " << row;
      palette[row[0]] = row.substr(4);
    }
    EXPECT_TRUE(palette.contains('.') && palette['.'] == "None") << name << ": no transparent background";
    for (int y = 0; y < height; ++y) {
      const std::string row = glyph[1 + colours + y];
      ASSERT_EQ(row.size(), 16u) << name << " row " << y;
      for (char pixel : row) EXPECT_TRUE(palette.contains(pixel)) << name << " row " << y << ": " << pixel;
    }
  }
}

class WindowGlyphsTest : public fakehost::TModuleTest {};

TEST_F(WindowGlyphsTest, EachButtonOfBothWindowsShowsItsPicture) {
  auto recording = std::make_unique<VornalTalvoxSpeech2TextViewFormUnit::TVornalTalvoxSpeech2TextViewForm>(nullptr);
  auto summary =
      std::make_unique<VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeForm>(nullptr);
  const struct {
    const char* Name;
    vcl::TcxButton* Button;
    vcl::TGlyph Expected;
  } buttons[] = {
      {"recording close", recording->cxButton1, glyphs::Close},
      {"recording analyse", recording->cxButton2, glyphs::Analyse},
      {"summary close", summary->cxButton1, glyphs::Close},
      {"summary apply", summary->cxButton2, glyphs::Apply},
  };
  // Copied into strings so that == compares the text of the rows and a failure prints them.
  const auto rows = [](vcl::TGlyph glyph) { return std::vector<std::string>(glyph.begin(), glyph.end()); };
  for (const auto& b : buttons) EXPECT_EQ(rows(b.Button->Glyph()), rows(b.Expected)) << b.Name;
}

}  // namespace
