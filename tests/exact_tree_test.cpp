// A start that ends with exit code 0 and a started child leaves an exact
// tree: every listed file holds its record's bytes. A start that cannot
// make it so ends with one "Error, " line and exit code 2 before the child
// runs; a listed start then leaves each file it put in place whole (the
// old one or the new one, never one cut or with other bytes), and no
// temporary behind; the next start with the fault removed makes the tree
// exact. The table runs over both payload forms where both apply: a disk
// that fills while a file is written, content that does not give its
// record's checksum (frames without zstd's own checksum), and payloads
// damaged in one frame or in one of many. Links in the tree, made on the
// Linux side of Wine as a user's would be (Wine shows a folder link as a
// reparse point), are replaced, never written through, and a target that
// is itself a link is unpacked into the folder it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <windows.h>

#include "payload/payload_writer.h"
#include "rules/payload_format.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/small_frames.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"
#include "tests/support/wine_host.h"

using namespace test_support;
using payload_writer::Record;

namespace {

/// The folder of the launcher's own where a listed start writes its
/// temporaries: beside the target.
fs::path temporaries_of(const fs::path &target) { return fs::path(target.wstring() + L".korbix-temp"); }

/// The temporaries that a start left in that folder.
std::size_t temporaries_left(const fs::path &target) {
  fs::path const folder = temporaries_of(target);
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

/// Whether each file below `target` is one of `records`, whole.
testing::AssertionResult only_whole_records(const fs::path &target, const std::vector<Record> &records) {
  if (!fs::exists(target)) return testing::AssertionSuccess();
  for (const auto &[name, content] : tree_contents(target)) {
    auto const record = std::find_if(records.begin(), records.end(),
                                     [&](const Record &r) { return wstr(r.name) == name; });
    if (record == records.end()) return testing::AssertionFailure() << utf8(name) << " is no record";
    if (content != record->content)
      return testing::AssertionFailure() << utf8(name) << " holds " << content.size() << " bytes other than its "
                                         << record->content.size();
  }
  return testing::AssertionSuccess();
}

/// A launcher of `payload` that unpacks into the target of `like`, for the
/// start with the fault removed.
TestLauncher launcher_of_same_target(const std::wstring &name, const Bytes &payload, const TestLauncher &like) {
  TestLauncher launcher = make_test_launcher(name, payload);
  launcher.id = like.id;
  launcher.target = like.target;
  return launcher;
}

/// The next start with the fault removed makes the tree exact at `target`
/// and leaves no temporary.
void expect_repaired(const TestLauncher &good, const fs::path &target, const std::vector<Record> &records,
                     RunOptions options = bounded()) {
  RunResult const next = run_launcher(good, {L"--verify=list.txt"}, options);
  EXPECT_TRUE(child_found_an_exact_tree(next)) << next.err << next.out;
  EXPECT_EQ(tree_contents(target), expected_tree(records));
  EXPECT_FALSE(fs::exists(temporaries_of(target))) << "no temporaries left";
}

// ------------------------------------------------------------- full disk

/// The disk fills while the last file is written: a large one, in pieces
/// that several writer threads write, or a file of one piece.
struct FullDiskCase {
  const char *label;
  std::size_t last_file_bytes;
};

void PrintTo(const FullDiskCase &c, std::ostream *os) { *os << c.label; }

std::vector<Record> full_disk_records(const FullDiskCase &c) {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  add_fillers(&records);
  records.push_back({u"zz_big.bin", pseudo_random(c.last_file_bytes, 5, incompressible)});
  add_verify_list(&records);
  // The large file last in the stream: nothing after it meets the full
  // disk in its place.
  std::rotate(records.begin() + 1, records.end() - 1, records.end());
  return records;
}

/// The message of a full disk met in some file of `records` below `target`.
bool is_full_disk_error(const std::string &err, const fs::path &target, const std::vector<Record> &records) {
  for (const Record &record : records)
    if (err == short_write_error(target / wstr(record.name))) return true;
  std::smatch match;
  if (!std::regex_match(err, match, std::regex(R"(Error, couldn't unpack file to target path\. \(\[Error (\d+)\] .*\)\r\n)")))
    return false;
  unsigned long const code = std::stoul(match[1]);
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

class FullDisk : public testing::TestWithParam<std::tuple<FullDiskCase, Form>> {};

TEST_P(FullDisk, EveryStartOnTheFullDiskFailsAndTheNextOneCompletes) {
  auto const &[c, form] = GetParam();
  std::string why;
  auto const drive = Tmpfs::mount("size=16m", &why);
  if (!drive) GTEST_SKIP() << "no size-limited drive for this case: " << why;
  std::vector<Record> const records = full_disk_records(c);
  std::wstring const name = wide(std::string(c.label) + "_" + form_name(form));
  TestLauncher const launcher = make_test_launcher(name, fast_payload(records, form));
  fs::path const target = target_below(drive->windows, launcher);
  // Room for every file but the last 8 KiB of the large one (whole pages
  // each, as a tmpfs takes them).
  std::uint64_t room = records.back().content.size() - (8u << 10);
  for (std::size_t i = 0; i + 1 < records.size(); ++i) room += (records[i].content.size() + 4095) / 4096 * 4096;
  ASSERT_EQ(fill_leaving(drive->windows / L"filler.bin", room), "");

  for (int start = 0; start < 2; ++start) {
    RunResult const failed = run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows));
    EXPECT_EQ(failed.exit_code, 2u) << "start " << start << ": " << failed.out;
    EXPECT_FALSE(child_found_an_exact_tree(failed));
    EXPECT_EQ(failed.out, "") << "no child started";
    EXPECT_TRUE(is_full_disk_error(failed.err, target, records)) << failed.err;
    EXPECT_TRUE(is_one_line(failed.err)) << failed.err;
    if (form == Form::listed) {
      // The writer threads run beside the main thread, so which file meets
      // the full disk is up to timing: none may be in place cut short.
      EXPECT_TRUE(only_whole_records(target, records));
      EXPECT_EQ(temporaries_left(target), 0u) << "the temporary is removed";
    }
  }

  fs::remove(drive->windows / L"filler.bin");
  expect_repaired(launcher, target, records, with_temp(drive->windows));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisk,
    testing::Combine(testing::Values(FullDiskCase{"in_a_large_file", 1u << 20},
                                     FullDiskCase{"in_a_queued_file", 100u << 10}),
                     testing::ValuesIn(both_forms)),
    [](const testing::TestParamInfo<std::tuple<FullDiskCase, Form>> &param_info) {
      return std::string(std::get<0>(param_info.param).label) + "_" + form_name(std::get<1>(param_info.param));
    });

// ------------------------------------------- content that does not give its checksum

std::vector<Record> blob_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"data\\sub dir\\blob.bin", pseudo_random(200u << 10, 11)},
                                 {u"data\\after.txt", bytes_of("after the blob")}};
  add_fillers(&records);
  add_verify_list(&records);
  return records;
}

/// The payload of `stream` (the records encoded, changed or not) with the
/// list of `records` (listed) in frames of `options`.
Bytes payload_of_stream(const std::vector<Record> &records, const Bytes &stream, Form form,
                        payload_writer::FrameOptions options) {
  if (form == Form::plain) {
    options.max_frame_bytes = 0;
    return payload_writer::wrap_container(payload_writer::compress_frame(stream, options));
  }
  std::vector<payload_writer::ListedRecord> listed;
  for (const Record &record : records)
    listed.push_back({record.name, record.content.size(), payload_writer::stored_checksum(record.content)});
  payload_writer::FramesCompressor compressor(stream.size(), options);
  compressor.add(stream);
  std::vector<Bytes> const frames = compressor.finish();
  Bytes payload = payload_writer::encode_record_list(listed, payload_writer::data_frames(frames));
  for (const Bytes &frame : frames) append(&payload, frame);
  return payload_writer::wrap_container(payload);
}

class UncheckedFrames : public testing::TestWithParam<Form> {};

TEST_P(UncheckedFrames, ContentWithOneByteChangedEndsTheStartBeforeTheChild) {
  Form const form = GetParam();
  std::vector<Record> const records = blob_records();
  Bytes stream = payload_writer::encode_records(records);
  // One byte in the middle of the blob's content; the frames carry no
  // checksum of their own that would catch it.
  Bytes const blob_header = payload_writer::encode_record_header(records[1].name, records[1].content.size(), 0);
  std::size_t const blob_at = payload_writer::encode_records({records[0]}).size() -
                              payload_writer::encode_end_record().size() + blob_header.size();
  stream[blob_at + records[1].content.size() / 2] ^= 0x10;
  payload_writer::FrameOptions options = small_frames();
  options.content_checksum = false;
  TestLauncher const launcher =
      make_test_launcher(L"unchecked_" + wide(form_name(form)), payload_of_stream(records, stream, form, options));

  fs::path const blob = launcher.target / L"data\\sub dir\\blob.bin";
  for (int start = 0; start < 2; ++start) {
    RunResult const result = run_launcher(launcher, {L"--verify=list.txt"});
    EXPECT_EQ(result.exit_code, 2u) << result.out;
    EXPECT_EQ(result.out, "") << "no child started";
    EXPECT_EQ(result.err, checksum_error(blob));
    if (form == Form::listed) {
      EXPECT_FALSE(fs::exists(blob));
      EXPECT_TRUE(only_whole_records(launcher.target, records));
    }
  }
  expect_repaired(launcher_of_same_target(L"unchecked_good_" + wide(form_name(form)),
                                          payload_of_stream(records, payload_writer::encode_records(records), form,
                                                            small_frames()),
                                          launcher),
                  launcher.target, records);
}

INSTANTIATE_TEST_SUITE_P(Payloads, UncheckedFrames, testing::ValuesIn(both_forms),
                         [](const testing::TestParamInfo<Form> &param) { return form_name(param.param); });

// ------------------------------------------------ large files in pieces

/// Files of one piece, of several (whole pieces and a part), and empty
/// ones between them, in frames that begin small and cut the files
/// anywhere: each file is written by whichever writers take its pieces.
TEST(LargeFiles, WrittenInPiecesByTheWritersGiveTheExactTree) {
  std::size_t const piece = 512u << 10;
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  add_fillers(&records);
  std::vector<std::size_t> const sizes = {3 * piece + 4097, 0, piece, piece + 1, 0, 5 * piece, piece - 1, 2 * piece + 13};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    records.push_back({u"large\\" + u16(std::to_wstring(i)) + u".bin", pseudo_random(sizes[i], 40 + i, incompressible)});
  add_verify_list(&records);
  payload_writer::FrameOptions options = small_frames();
  options.max_frame_bytes = 1u << 20;
  options.min_frame_bytes = 256u << 10;
  options.first_frame_bytes = 64u << 10;
  std::vector<std::uint64_t> const frames =
      payload_writer::frame_contents(payload_writer::encode_records(records).size(), options);
  ASSERT_GT(frames.size(), 4u);
  ASSERT_EQ(frames[0], 64u << 10) << "a small lead frame";
  TestLauncher const launcher = make_test_launcher(
      L"large_in_pieces", payload_of_stream(records, payload_writer::encode_records(records), Form::listed, options));
  fs::remove_all(launcher.target);
  RunResult const first = run_launcher(launcher, {L"--verify=list.txt"});
  EXPECT_EQ(first.exit_code, 0u) << first.out << first.err;
  EXPECT_TRUE(child_found_an_exact_tree(first)) << first.out << first.err;
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(records));
  EXPECT_FALSE(fs::exists(temporaries_of(launcher.target))) << "no temporaries left";
  // One file changed in its middle piece is written again, whole.
  fs::path const changed = launcher.target / L"large" / L"0.bin";
  {
    std::fstream file(changed, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(piece + 77));
    char const was = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(piece + 77));
    file.put(static_cast<char>(was ^ 0x20));
  }
  expect_repaired(launcher, launcher.target, records);
}

// ------------------------------------------------------- damaged payloads

/// A listed payload in one frame or in many; the plain form is one frame.
struct DamageCase {
  const char *label;
  Form form;
  bool many_frames;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.label; }

/// Where the data frames begin in a payload resource: after the magic and,
/// in the listed form, the record list's skippable frame.
std::size_t data_offset(const Bytes &payload, Form form) {
  std::size_t at = payload_format::magic_size;
  if (form == Form::listed) {
    std::uint32_t list_bytes = 0;
    for (int i = 0; i < 4; ++i) list_bytes |= static_cast<std::uint32_t>(payload[at + 4 + i]) << (8 * i);
    at += 8 + list_bytes;
  }
  return at;
}

class DamagedPayload : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPayload, LeavesNoFileCutOrWrongAndTheNextStartRepairs) {
  DamageCase const c = GetParam();
  std::vector<Record> const records = blob_records();
  payload_writer::FrameOptions options = small_frames();
  if (!c.many_frames) options.max_frame_bytes = 0;
  Bytes const payload = payload_of_stream(records, payload_writer::encode_records(records), c.form, options);
  std::size_t const data = data_offset(payload, c.form);
  std::size_t const data_bytes = payload.size() - payload_format::trailer_size - data;
  TestLauncher const good = make_test_launcher(wide(std::string(c.label) + "_good"), payload);
  int failed = 0;
  for (int k = 1; k <= 8; ++k) {
    Bytes damaged = payload;
    std::size_t const at = data + data_bytes * static_cast<std::size_t>(k) / 9;
    damaged[at] ^= 0x04;
    TestLauncher const launcher = launcher_of_same_target(
        wide(std::string(c.label) + "_" + std::to_string(k)), damaged, good);
    fs::remove_all(launcher.target);
    RunResult const result = run_launcher(launcher, {L"--verify=list.txt"});
    if (result.exit_code == 0) {
      EXPECT_TRUE(child_found_an_exact_tree(result)) << "byte " << at;
      continue;
    }
    ++failed;
    EXPECT_EQ(result.exit_code, 2u) << "byte " << at << ": " << result.out << result.err;
    EXPECT_FALSE(child_found_an_exact_tree(result)) << "byte " << at;
    EXPECT_TRUE(is_one_line(result.out + result.err)) << "byte " << at << ": " << result.out << result.err;
    if (c.form == Form::listed) {
      EXPECT_TRUE(only_whole_records(launcher.target, records)) << "byte " << at;
    }
    expect_repaired(good, good.target, records);
  }
  EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPayload,
                         testing::Values(DamageCase{"plain", Form::plain, false},
                                         DamageCase{"listed_one_frame", Form::listed, false},
                                         DamageCase{"listed_many_frames", Form::listed, true}),
                         [](const testing::TestParamInfo<DamageCase> &param) { return std::string(param.param.label); });

// --------------------------------------------------------- short names

/// The short name that this disk gives `long_name` in a folder of its own.
std::wstring short_name_of(const std::wstring &long_name) {
  fs::path const scratch = fresh_directory(L"short_name_probe");
  write_file(scratch / long_name, bytes_of("probe"));
  wchar_t shortened[MAX_PATH];
  DWORD const length = GetShortPathNameW((scratch / long_name).c_str(), shortened, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return fs::path(shortened).filename().wstring();
}

TEST(ShortName, ThatNamesAnotherRecordEndsEveryStartWithOneLine) {
  std::wstring const alias = short_name_of(L"Application.exe");
  if (alias.empty() || alias == L"Application.exe") GTEST_SKIP() << "this disk gives no short names";
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"bin\\Application.exe", sample_app()},
                                 {u"bin\\" + u16(alias), bytes_of("a text file named as the short name")}};
  add_verify_list(&records);
  TestLauncher const launcher = make_test_launcher(L"short_name", fast_payload(records, Form::listed));
  fs::path const aliased = launcher.target / L"bin" / alias;
  for (int start = 0; start < 3; ++start) {
    RunResult const result = run_launcher(launcher, {L"--verify=list.txt"});
    EXPECT_EQ(result.exit_code, 2u) << "start " << start << ": " << result.out;
    EXPECT_EQ(result.out, "") << "no child started";
    EXPECT_EQ(result.err, "Error, '" + utf8(aliased.wstring()) +
                              "' names another file on this disk: two records would land in one file.\r\n")
        << "start " << start;
  }
}

// ----------------------------------------------------------------- links

std::vector<Record> linked_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"lib\\x.txt", bytes_of("the payload's x")},
                                 {u"lib\\deep\\y.txt", bytes_of("the payload's y")},
                                 {u"z.txt", bytes_of("z")}};
  add_verify_list(&records);
  return records;
}

/// Makes `link` a link of the Linux side to `to`; false when that cannot
/// be done here.
bool make_link(const fs::path &link, const fs::path &to) {
  std::string const from_unix = unix_path(link);
  std::string const to_unix = unix_path(to);
  if (from_unix.empty() || to_unix.empty()) return false;
  return run_linux_shell("ln -s '" + to_unix + "' '" + from_unix + "'") == 0;
}

/// Removes a link of the Linux side whatever the outcome of a case: the
/// system's calls cannot remove one whose folder is gone, and a later case
/// of the same id would meet it.
struct RemoveLink {
  fs::path link;
  ~RemoveLink() {
    std::string at = "'";
    at += unix_path(link);
    at += "'";
    std::string script = "if [ -L ";
    script += at;
    script += " ]; then rm ";
    script += at;
    script += "; fi";
    run_linux_shell(script);
  }
};

struct LinkCase {
  const char *label;
  /// Plants the link in the whole tree at `target`, pointing into `outside`.
  void (*plant)(const fs::path &target, const fs::path &outside);
  /// The folder link that Wine shows without its reparse data, whose
  /// removal would act on the folder it names: the start ends, writing
  /// nothing through it (a junction on Windows is removed and replaced).
  const wchar_t *refused_link;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.label; }

Bytes const someone_elses = bytes_of("someone else's file, not the payload's");

LinkCase const link_cases[] = {
    {"folder_replaced_by_a_link",
     [](const fs::path &target, const fs::path &outside) {
       remove_tree((target / L"lib").wstring());
       write_file(outside / L"x.txt", someone_elses);
       write_file(outside / L"deep\\y.txt", someone_elses);
       make_link(target / L"lib", outside);
     },
     L"lib"},
    {"folder_link_with_nothing_the_tree_holds",
     [](const fs::path &target, const fs::path &outside) {
       remove_tree((target / L"lib").wstring());
       write_file(outside / L"kept.txt", someone_elses);
       make_link(target / L"lib", outside);
     },
     L"lib"},
    {"file_replaced_by_a_link",
     [](const fs::path &target, const fs::path &outside) {
       fs::remove(target / L"lib\\x.txt");
       write_file(outside / L"x.txt", someone_elses);
       make_link(target / L"lib\\x.txt", outside / L"x.txt");
     },
     nullptr},
};

class LinkInTheTree : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkInTheTree, IsReplacedAndNothingOutsideTheTargetIsWritten) {
  LinkCase const &c = GetParam();
  if (unix_path(fs::temp_directory_path()).empty()) GTEST_SKIP() << "no Linux side here to make links";
  std::vector<Record> const records = linked_records();
  TestLauncher const launcher = make_test_launcher(wide(std::string("link_") + c.label), fast_payload(records, Form::listed));
  ASSERT_TRUE(child_found_an_exact_tree(run_launcher(launcher, {L"--verify=list.txt"})));
  fs::path const outside = fresh_directory(wide(std::string("link_outside_") + c.label));
  c.plant(launcher.target, outside);
  RemoveLink const remove_folder_link{launcher.target / L"lib"};
  RemoveLink const remove_file_link{launcher.target / L"lib\\x.txt"};
  Tree const outside_before = tree_contents(outside);

  RunResult const result = run_launcher(launcher, {L"--verify=list.txt"});
  EXPECT_EQ(tree_contents(outside), outside_before) << "nothing outside the target was written";
  if (c.refused_link != nullptr) {
    fs::path const link = launcher.target / c.refused_link;
    EXPECT_EQ(result.exit_code, 2u) << result.out;
    EXPECT_EQ(result.out, "") << "no child started";
    EXPECT_EQ(result.err, "Error, '" + utf8(link.wstring()) +
                              "' is a link that the launcher cannot replace: nothing was written through it.\r\n");
    // The user removes the link; the next start completes the tree.
    ASSERT_EQ(run_linux_shell("rm '" + unix_path(link) + "'"), 0);
    RunResult const next = run_launcher(launcher, {L"--verify=list.txt"});
    EXPECT_TRUE(child_found_an_exact_tree(next)) << next.out << next.err;
    EXPECT_EQ(tree_contents(outside), outside_before);
  } else {
    EXPECT_TRUE(child_found_an_exact_tree(result)) << result.out << result.err;
  }
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(records));
  for (const wchar_t *name : {L"lib", L"lib\\x.txt"}) {
    DWORD const attributes = GetFileAttributesW((launcher.target / name).c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << utf8(name) << " is no link";
    EXPECT_EQ(run_linux_shell("test ! -L '" + unix_path(launcher.target / name) + "'"), 0) << utf8(name) << " is no link";
  }
  EXPECT_EQ(temporaries_left(launcher.target), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkInTheTree, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<LinkCase> &param) { return std::string(param.param.label); });

TEST(LinkedTarget, IsUnpackedIntoTheFolderItNames) {
  if (unix_path(fs::temp_directory_path()).empty()) GTEST_SKIP() << "no Linux side here to make links";
  std::vector<Record> const records = linked_records();
  TestLauncher const launcher = make_test_launcher(L"link_target", fast_payload(records, Form::listed));
  fs::path const relocated = fresh_directory(L"link_target_relocated");
  fs::create_directories(launcher.target.parent_path());
  ASSERT_TRUE(make_link(launcher.target, relocated));
  RemoveLink const remove_link{launcher.target};
  for (int start = 0; start < 2; ++start) {
    RunResult const result = run_launcher(launcher, {L"--verify=list.txt"});
    EXPECT_TRUE(child_found_an_exact_tree(result)) << result.out << result.err;
  }
  EXPECT_EQ(tree_contents(relocated), expected_tree(records));
  EXPECT_EQ(run_linux_shell("test -L '" + unix_path(launcher.target) + "'"), 0) << "the target's link is kept";
  EXPECT_FALSE(fs::exists(temporaries_of(relocated))) << "no temporaries left beside the folder it names";
}

}  // namespace
