/*
 * Fixes the behaviour of sanitize, which turns a requested document name into a saved .pdf name,
 * and of its helpers strip_pdf_suffix, trim_name and truncate_chars. The case table covers these
 * behaviours: suffix handling, falling back to Scan.pdf when nothing is left, folding separators,
 * control, direction and whitespace characters into single spaces, the character and byte caps,
 * and the underscore added to reserved device stems.
 */
#include "core/filename.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ruskel::filename {
namespace {

// Appends piece the given number of times; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out.append(piece);
  return out;
}

// The reserved-name rows show the underscore goes right after the stem before the first dot, even
// after a trailing space (aux .txt becomes aux _.txt.pdf), and is applied to the cleaned name ("
// nul?"). COM0, COM10, CONSOLE, nul-device and a superscript digit are not reserved.
TEST(FilenameSanitize, Cleans) {
  struct Case {
    const char* what;
    std::string requested;
    std::string saved;
  };
  // In the 200 bytes row each input character is three bytes, so 100 of them make 300 bytes, and
  // the expected 66 make 198, the most whole characters within 200. The cut rows show that a space
  // or dot left at the end by the 120-character cut is trimmed before .pdf is added.
  const std::array cases{
      Case{"suffix in any case", "Invoice.PDF", "Invoice.pdf"},
      Case{"no suffix", "Invoice", "Invoice.pdf"},
      Case{"other extension", "notes.txt", "notes.txt.pdf"},
      Case{"one suffix stripped", "a.pdf.pdf", "a.pdf.pdf"},
      Case{"empty", "", "Scan.pdf"},
      Case{"spaces", "   ", "Scan.pdf"},
      Case{"dots", "...", "Scan.pdf"},
      Case{"unwanted only", "/:*?\"<>|\\", "Scan.pdf"},
      Case{"suffix alone", ".pdf", "Scan.pdf"},
      Case{"slashes", "2024/05/01 receipt", "2024 05 01 receipt.pdf"},
      Case{"mixed run", "a  :  b\t/  c", "a b c.pdf"},
      Case{"right-to-left override", "evil\xe2\x80\xaetxt.exe", "evil txt.exe.pdf"},
      Case{"direction marks",
           "a\xe2\x80\x8e"
           "b\xe2\x81\xa9"
           "c\xe2\x80\xaa"
           "d",
           "a b c d.pdf"},
      Case{"tab and line feed", "a\tb\nc", "a b c.pdf"},
      Case{"C1 control and DEL",
           "a\xc2\x85"
           "b\x7f"
           "c",
           "a b c.pdf"},
      Case{"unicode whitespace",
           "a\xe3\x80\x80"
           "b",
           "a b.pdf"},
      Case{"end dots", "..hidden.", "hidden.pdf"},
      Case{"inner dots", "rev 1.2 final", "rev 1.2 final.pdf"},
      Case{"other scripts, emoji, comma", "Счёт, 請求書 \xf0\x9f\x93\x84",
           "Счёт, 請求書 \xf0\x9f\x93\x84.pdf"},
      Case{"path traversal", "../../etc/passwd", "etc passwd.pdf"},
      Case{"ill-formed bytes",
           "a\xff"
           "b",
           "a\xef\xbf\xbd"
           "b.pdf"},
      Case{"120 characters", std::string(150, 'a'), std::string(120, 'a') + ".pdf"},
      Case{"200 bytes", repeat("\xe2\x82\xac", 100), repeat("\xe2\x82\xac", 66) + ".pdf"},
      Case{"cut leaves a space", std::string(119, 'a') + " b", std::string(119, 'a') + ".pdf"},
      Case{"cut leaves a dot", std::string(119, 'a') + ".pdf.txt", std::string(119, 'a') + ".pdf"},
      Case{"con", "con", "con_.pdf"},
      Case{"reserved with extension", "Con.backup", "Con_.backup.pdf"},
      Case{"reserved stem with space", "aux .txt", "aux _.txt.pdf"},
      Case{"COM1", "COM1", "COM1_.pdf"},
      Case{"LPT9 with extension", "LPT9.x", "LPT9_.x.pdf"},
      Case{"prn with suffix", "prn.PDF", "prn_.pdf"},
      Case{"NUL after cleaning", " nul?", "nul_.pdf"},
      Case{"COM0", "COM0", "COM0.pdf"},
      Case{"COM10", "COM10", "COM10.pdf"},
      Case{"CONSOLE", "CONSOLE", "CONSOLE.pdf"},
      Case{"nul-device", "nul-device", "nul-device.pdf"},
      Case{"LPT with superscript", "LPT\xc2\xb9", "LPT\xc2\xb9.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sanitize(c.requested), c.saved);
  }
}

TEST(FilenameHelpers, StripPdfSuffix) {
  // The suffix must include its dot and matches in any case; the a.pdf.pdf row shows only one copy
  // is removed.
  EXPECT_EQ(strip_pdf_suffix("a.PdF"), "a");
  EXPECT_EQ(strip_pdf_suffix(".pdf"), "");
  EXPECT_EQ(strip_pdf_suffix("pdf"), "pdf");
  EXPECT_EQ(strip_pdf_suffix("a.pdf.pdf"), "a.pdf");
  EXPECT_EQ(strip_pdf_suffix("a.pdfx"), "a.pdfx");
  EXPECT_EQ(strip_pdf_suffix("a_pdf"), "a_pdf");
}

TEST(FilenameHelpers, TrimName) {
  // Spaces and dots go from both ends, multibyte whitespace included, while inner dots stay; a
  // name of only dots and spaces becomes empty.
  EXPECT_EQ(trim_name(" . a.b . "), "a.b");
  EXPECT_EQ(trim_name("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(trim_name(". .."), "");
}

TEST(FilenameHelpers, TruncateCharsCutsAtCharacterBoundaries) {
  // The limit counts characters, not bytes: with 2, h and the whole two-byte character are kept.
  EXPECT_EQ(truncate_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(truncate_chars("\xf0\x9f\x93\x84\xf0\x9f\x93\x84", 1), "\xf0\x9f\x93\x84");
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  // An ill-formed byte is one character, written as U+FFFD.
  EXPECT_EQ(truncate_chars("\xff\xfe"
                           "abc",
                           3),
            "\xef\xbf\xbd\xef\xbf\xbd"
            "a");
}

}  // namespace
}  // namespace ruskel::filename
