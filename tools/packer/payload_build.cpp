#include "tools/packer/payload_build.h"

#include <zlib.h>

#include <cerrno>
#include <span>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "rules/payload_format.h"
#include "tools/packer/pe/program_headers.h"
#include "tools/packer/text.h"

namespace packer {

namespace {

constexpr std::size_t chunk_size = 1 << 20;

[[noreturn]] void changed(const FileEntry &file) {
  throw InputError(file.shown + ": the file changed while it was being packed");
}

[[noreturn]] void failed(const FileEntry &file, const char *what, std::error_code error) {
  throw InputError(file.shown + ": " + what + ": " + error.message());
}

/// A file of the walk opened for one pass over it, and checked to be the
/// one the walk found: between the walk and here, and between the two
/// passes, the folder may change under the packer. Opened anew for each
/// pass, so that no more than one file is open at a time however many the
/// tree holds.
class WalkedFile {
 public:
#ifdef _WIN32
  explicit WalkedFile(const FileEntry &file) : file_(file) {
    // Sharing only reading keeps others from writing while it is read.
    handle_.value = CreateFileW(file.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_.value == INVALID_HANDLE_VALUE) failed(file, "cannot read the file", last_error());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_.value, &info)) failed(file, "cannot read the file", last_error());
    FileId const id{info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
    std::uint64_t const size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    if (GetFileType(handle_.value) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || id != file.id ||
        size != file.size)
      changed(file);
  }
  /// Up to `into.size()` bytes; none at the end.
  std::size_t read(std::span<std::uint8_t> into) {
    DWORD got = 0;
    if (!ReadFile(handle_.value, into.data(), static_cast<DWORD>(into.size()), &got, nullptr))
      failed(file_, "error while reading the file", last_error());
    return got;
  }

 private:
  static std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

  struct Handle {  // a member, so that it is closed when the constructor throws
    HANDLE value = INVALID_HANDLE_VALUE;
    ~Handle() {
      if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
  };
  const FileEntry &file_;
  Handle handle_;
#else
  explicit WalkedFile(const FileEntry &file) : file_(file) {
    // No link followed: the walk stored the resolved path, so a link here
    // now was put in the file's place. Not blocking: opening a pipe put
    // there waits for a writer otherwise.
    descriptor_.number = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_.number < 0) {
      if (errno == ELOOP) changed(file);
      failed(file, "cannot read the file", error());
    }
    struct stat status;
    if (::fstat(descriptor_.number, &status) != 0) failed(file, "cannot read the file", error());
    FileId const id{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    if (!S_ISREG(status.st_mode) || id != file.id || static_cast<std::uint64_t>(status.st_size) != file.size)
      changed(file);
    int const flags = ::fcntl(descriptor_.number, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor_.number, F_SETFL, flags & ~O_NONBLOCK) != 0)
      failed(file, "cannot read the file", error());
  }

  /// Up to `into.size()` bytes; none at the end.
  std::size_t read(std::span<std::uint8_t> into) {
    for (;;) {
      ssize_t const got = ::read(descriptor_.number, into.data(), into.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) failed(file_, "error while reading the file", error());
    }
  }

 private:
  static std::error_code error() { return {errno, std::generic_category()}; }

  struct Descriptor {  // a member, so that it is closed when the constructor throws
    int number = -1;
    ~Descriptor() {
      if (number >= 0) ::close(number);
    }
  };
  const FileEntry &file_;
  Descriptor descriptor_;
#endif

 public:
  WalkedFile(const WalkedFile &) = delete;
  WalkedFile &operator=(const WalkedFile &) = delete;
};

/// Calls `use` with each chunk of the file; gives the number of bytes read.
template <typename F>
std::uint64_t read_chunks(const FileEntry &file, payload_writer::Bytes &buffer, F use) {
  WalkedFile in(file);
  std::uint64_t total = 0;
  while (std::size_t const got = in.read(buffer)) {
    use(std::span<const std::uint8_t>(buffer.data(), got));
    total += got;
  }
  return total;
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(crc32_z(crc, data.data(), static_cast<z_size_t>(data.size())));
}

/// Every start would fail on a main program Windows cannot start.
void check_main_program(const FileEntry &file, const pe::ProgramHeaders &headers) {
  if (std::string const problem = headers.problem(); !problem.empty())
    throw InputError(file.shown + ": the main program is not a program Windows x64 can start: " + problem);
}

}  // namespace

BuiltPayload build_payload(const std::vector<FileEntry> &files, const payload_writer::FrameOptions &options,
                           bool with_record_list, const ProgressFunction &progress) {
  payload_writer::Bytes buffer(chunk_size);
  std::vector<std::uint32_t> checksums;
  BuiltPayload out;
  out.list_bytes = payload_writer::encode_end_record().size();
  for (const FileEntry &file : files) {
    std::uint32_t crc = 0;
    // The main program comes first; the second pass checks that what is
    // packed is what was checked here.
    pe::ProgramHeaders headers;
    bool const main = &file == &files.front();
    std::uint64_t const size = read_chunks(file, buffer, [&](auto data) {
      crc = crc_update(crc, data);
      if (main) headers.add(data);
    });
    if (size != file.size) throw InputError(file.shown + ": the file changed while it was being packed");
    if (main) {
      check_main_program(file, headers);
      out.main_subsystem = headers.subsystem();
    }
    checksums.push_back(payload_format::stored_crc(crc));
    out.input_bytes += size;
    out.list_bytes += payload_format::record_header_size(file.name.size()) + size;
  }

  // Without a list nobody could find where a frame begins, so such a
  // payload is one frame, as it always was.
  payload_writer::FrameOptions framing = options;
  if (!with_record_list) framing.max_frame_bytes = 0;
  payload_writer::FramesCompressor compressor(out.list_bytes, framing);
  std::uint64_t done = 0;
  auto feed = [&](std::span<const std::uint8_t> data) {
    compressor.add(data);
    done += data.size();
    if (progress) progress(done, out.list_bytes);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry &file = files[i];
    feed(payload_writer::encode_record_header(file.name, file.size, checksums[i]));
    std::uint32_t crc = 0;
    std::uint64_t fed = 0;
    std::uint64_t const size = read_chunks(file, buffer, [&](auto data) {
      // The frame's content size is pledged: a grown file must not reach it.
      fed += data.size();
      if (fed > file.size) throw InputError(file.shown + ": the file changed while it was being packed");
      crc = crc_update(crc, data);
      feed(data);
    });
    if (size != file.size || payload_format::stored_crc(crc) != checksums[i])
      throw InputError(file.shown + ": the file changed while it was being packed");
  }
  feed(payload_writer::encode_end_record());
  std::vector<payload_writer::Bytes> const data = compressor.finish();
  payload_writer::Bytes frames;
  if (with_record_list) {
    std::vector<payload_writer::ListedRecord> listed;
    for (std::size_t i = 0; i < files.size(); ++i) listed.push_back({files[i].name, files[i].size, checksums[i]});
    frames = payload_writer::encode_record_list(listed, payload_writer::data_frames(data));
  }
  for (const payload_writer::Bytes &frame : data) frames.insert(frames.end(), frame.begin(), frame.end());
  out.container = payload_writer::wrap_container(frames);
  return out;
}

}  // namespace packer
