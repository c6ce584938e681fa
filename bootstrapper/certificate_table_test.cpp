/*
 * Builds executables byte by byte in memory and checks what CertificateTable makes of them: its
 * entries, its metadata text and the exact failure lines. MakePe and MakeContainer both lay out
 * their entries through AppendEntries and differ in how the table is found, by a PE security
 * directory or by a trailer. The table-driven test walks those bytes through a
 * MemoryCertificateSource, another test goes through a real file, and the last reads the running
 * test program and looks at the captured log. The expected texts contain offsets and sizes, so a
 * change of the fixture layout changes them too.
 */
#include "bootstrapper/log_capture_for_tests.h"
#include "bootstrapper/certificate_table.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Bootstrapper {
namespace {

// One entry to write. With lengthOverride left at 0xFFFFFFFF the header gets a matching length;
// another value is written as it stands while the data keeps its real size, which is how the
// damaged tables are made.
struct FixtureEntry {
  std::uint16_t type;
  std::string data;
  std::uint32_t lengthOverride = 0xFFFFFFFF;  // dwLength as written, when not data + 8
};

// Writes the low byte first, as PE fields are stored. Like Put32 it only overwrites, so b must
// already reach that far.
void Put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
// Byte at + i takes the bits from 8 * i up: 0x4550 becomes 50 45 00 00, the letters PE and two
// zeros.
void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The entries one after the other, without padding, at the end of b.
void AppendEntries(std::vector<unsigned char>& b, const std::vector<FixtureEntry>& entries) {
  for (const FixtureEntry& e : entries) {
    std::size_t at = b.size();
    // Grown before the writes, because Put32 and Put16 index bytes that must exist.
    b.resize(at + 8 + e.data.size());
    Put32(b, at, e.lengthOverride != 0xFFFFFFFF ? e.lengthOverride : static_cast<std::uint32_t>(8 + e.data.size()));
    Put16(b, at + 4, 0x0200);
    Put16(b, at + 6, e.type);
    std::memcpy(b.data() + at + 8, e.data.data(), e.data.size());
  }
}

// A minimal 32-bit PE image: DOS header, NT headers at 0x80, some body bytes, then the
// certificate table with the given entries (none: no security directory at all).
std::vector<unsigned char> MakePe(const std::vector<FixtureEntry>& entries, std::uint32_t signature = 0x4550) {
  const std::uint32_t nt = 0x80;
  const std::uint32_t tableOffset = 0x400;
  // Zero-filled, so a header field not set below reads as 0, the security directory of a file
  // without entries among them.
  std::vector<unsigned char> b(tableOffset, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, nt);
  Put32(b, nt, signature);
  Put16(b, nt + 0x18, 0x10B);  // PE32 optional header magic
  AppendEntries(b, entries);
  if (!entries.empty()) {
    // The optional header starts at nt + 0x18, its data directories 0x60 later in PE32, and the
    // security directory is the fifth of 8 bytes each: 0x18 + 0x60 + 0x20 = 0x98. Its address is a
    // plain file offset, not an address in the loaded image.
    Put32(b, nt + 0x98, tableOffset);
    Put32(b, nt + 0x9C, static_cast<std::uint32_t>(b.size() - tableOffset));
  }
  return b;
}

// An executable of this system: ELF bytes, the entries appended, then the trailer "THALCTBL",
// table offset, table size. sizeDelta makes the trailer's size disagree with the file.
std::vector<unsigned char> MakeContainer(const std::vector<FixtureEntry>& entries, std::int32_t sizeDelta = 0) {
  std::vector<unsigned char> b = {0x7F, 'E', 'L', 'F'};
  b.resize(0x300, 0x11);
  const std::size_t tableOffset = b.size();
  AppendEntries(b, entries);
  // Taken before the trailer is added, so the size covers the entries alone.
  const std::uint32_t tableSize = static_cast<std::uint32_t>(b.size() - tableOffset);
  const std::size_t trailer = b.size();
  b.resize(trailer + 16);
  std::memcpy(b.data() + trailer, "THALCTBL", 8);
  Put32(b, trailer + 8, static_cast<std::uint32_t>(tableOffset));
  // A delta of 8 turns the 4104 bytes of one padded entry into 4112.
  Put32(b, trailer + 12, tableSize + static_cast<std::uint32_t>(sizeDelta));
  return b;
}

// The NUL filling makes MetadataText stop at the end of the text. With its 8 header bytes such an
// entry takes 4104 bytes, the offset at which the second entry stands in several cases below.
std::string Padded(const std::string& text) {
  std::string area = text;
  area.resize(4096, '\0');
  return area;
}

// The common start of the lines about a bad entry. The offset that follows it counts from the
// start of the table, not of the file.
const char kInvalid[] =
    "Certificate data is present, but invalid. Executable contents may have been modified after certificates "
    "were embedded. ";

// A damaged entry ends the walk but leaves the entries before it, so Read still gives true when a
// good one came first; the reason is reported in both situations.
TEST(CertificateTableTest, Walks) {
  const std::string signature(300, '\x30');
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    bool read;
    std::size_t entries;
    std::string metadata;
    std::string reasons;
  };
  std::vector<unsigned char> badMagic = MakePe({{2, signature}});
  badMagic[0] = 'Z';
  std::vector<unsigned char> bigLfanew = MakePe({{2, signature}});
  // Far past the end of this small file, so the NT headers cannot be read there.
  Put32(bigLfanew, 0x3C, 0x7FFFFFF0);
  // In the oversized case 4200 bytes are claimed at offset 4104 of a table of 4104 + 12 = 4116. In
  // the last case the table would end at 768 + 4112 = 4880, but the trailer starts at 4888 - 16 =
  // 4872, so the whole table is refused and even its good entry is not read.
  const Case cases[] = {
      {"signed with metadata", MakePe({{2, signature}, {5, Padded("{\"session\":\"s1\"}")}}), true, 2,
       "{\"session\":\"s1\"}", ""},
      {"no certificate table", MakePe({}), false, 0, "", "File does not contain any certificates"},
      {"signed without metadata", MakePe({{2, signature}}), true, 1, "", ""},
      {"two metadata entries", MakePe({{5, Padded("first")}, {5, Padded("second")}}), true, 2, "first", ""},
      {"metadata without NUL", MakePe({{5, "abc"}}), true, 1, "abc", ""},
      {"zero length stops the walk", MakePe({{5, Padded("kept")}, {2, signature, 0}}), true, 1, "kept",
       std::string(kInvalid) + "offset=4104, expected header size=8, parsed header size=0"},
      // Lengths 1 to 7 would wrap around when the header is taken off; they end the walk instead.
      {"length under the header", MakePe({{2, "", 5}, {5, Padded("x")}}), false, 0, "",
       std::string(kInvalid) + "offset=0, expected header size=8, parsed header size=5"},
      {"length beyond the table", MakePe({{5, Padded("y")}, {2, "abcd", 0x7FFFFFFF}}), true, 1, "y",
       std::string(kInvalid) + "offset=4104, expected header size=8, parsed header size=2147483647"},
      {"not a PE file", badMagic, false, 0, "", "Failed to read DOS header in file"},
      {"NT headers beyond the file", bigLfanew, false, 0, "", "Failed to read NT header from file"},
      {"wrong NT signature", MakePe({{2, signature}}, 0x1234ABCD), false, 0, "",
       "Header signature doesn't match expected value (expected: 0x4550, got: 1234abcd)"},
      {"short file", std::vector<unsigned char>(10, 'M'), false, 0, "", "Failed to read DOS header in file"},
      // This system's executables: the table appended and found from the trailer.
      {"appended, signed with metadata", MakeContainer({{2, signature}, {5, Padded("{\"session\":\"s2\"}")}}), true, 2,
       "{\"session\":\"s2\"}", ""},
      {"appended, no entries", MakeContainer({}), false, 0, "", "File does not contain any certificates"},
      {"appended, truncated entry", MakeContainer({{2, "", 5}, {5, Padded("x")}}), false, 0, "",
       std::string(kInvalid) + "offset=0, expected header size=8, parsed header size=5"},
      {"appended, oversized entry", MakeContainer({{5, Padded("kept")}, {2, "abcd", 4200}}), true, 1, "kept",
       std::string(kInvalid) + "offset=4104, expected header size=8, parsed header size=4200"},
      {"appended, trailer disagrees with the file", MakeContainer({{5, Padded("z")}}, 8), false, 0, "",
       "Certificate table trailer doesn't match the file (offset=768, size=4112, file size=4888)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCertificateSource source(c.file.data(), c.file.size());
    // A new table for each case, so no entry or reason carries over from the one before.
    CertificateTable table;
    EXPECT_EQ(table.Read(source), c.read);
    EXPECT_EQ(table.Entries().size(), c.entries);
    EXPECT_EQ(table.MetadataText(), c.metadata);
    EXPECT_EQ(table.Reasons(), c.reasons);
    table.Clear();
    EXPECT_TRUE(table.Entries().empty());
  }
}

// The first header lies at 0x400 and its data at 0x408; with 3 data bytes the entry takes 11. The
// next header follows directly, not rounded up to a multiple of 8, so its data starts at 0x400 +
// 11 + 8 = 0x413.
TEST(CertificateTableTest, EntryRecordsOffsetsAndTypes) {
  std::vector<unsigned char> file = MakePe({{2, "sig"}, {5, Padded("meta")}});
  MemoryCertificateSource source(file.data(), file.size());
  CertificateTable table;
  ASSERT_TRUE(table.Read(source));
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(table.Entries().size(), 2u);
  EXPECT_EQ(table.Entries()[0].offset, 0x408u);
  EXPECT_EQ(table.Entries()[0].length, 3u);
  EXPECT_EQ(table.Entries()[0].type, kCertificateTypeAuthenticode);
  EXPECT_EQ(table.Entries()[1].offset, 0x400u + 11 + 8);
  EXPECT_EQ(table.Entries()[1].length, 4096u);
  EXPECT_EQ(table.Entries()[1].type, kCertificateTypeMetadata);
}

// The same walk through the file calls, on a fixture written to the temporary folder.
TEST(CertificateTableTest, ReadsAFile) {
  char folder[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof(folder), folder), 0u);
  // GetTempPathA ends the folder with a backslash, so the name can follow directly.
  std::string path = std::string(folder) + "certificate_table_test.exe";
  std::vector<unsigned char> file = MakePe({{2, "sig"}, {5, Padded("{\"a\":1}")}});
  std::u16string widePath(path.begin(), path.end());
  // CREATE_ALWAYS replaces a file left by a run in which a failed ASSERT returned before the
  // deletion.
  HANDLE out = CreateFileW(reinterpret_cast<LPCWSTR>(widePath.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(out, file.data(), static_cast<DWORD>(file.size()), &written, nullptr));
  // The file was opened with share mode 0, so Read could not open it while this handle exists.
  CloseHandle(out);

  CertificateTable table;
  ASSERT_TRUE(table.Read(path));
  EXPECT_EQ(table.MetadataText(), "{\"a\":1}");

  CertificateTable missing;
  EXPECT_FALSE(missing.Read(path + ".missing"));
  // 2 is the Windows code ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(missing.Reasons(), "Failed to open file for read. file=" + path + ".missing, error=2");
  DeleteFileW(reinterpret_cast<LPCWSTR>(widePath.c_str()));
}

}  // namespace
}  // namespace Bootstrapper

namespace Bootstrapper {
namespace {

// This test program carries no certificate table: the reader gives no metadata and says why at
// debug level.
TEST(CertificateTableTest, RunningProgramWithoutTable) {
  Bootstrapper::test_support::LogCapture capture;
  EXPECT_EQ(ReadEmbeddedMetadata(), "");
  std::string log = capture.Text();
  // Only the fixed start of the line is compared; the reason after it is left open.
  EXPECT_NE(log.find("D [Main] Failed to extract certificate information. reason="), std::string::npos) << log;
}

}  // namespace
}  // namespace Bootstrapper
