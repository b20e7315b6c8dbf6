// The launcher's stored configuration (launcher/config.cpp), read through
// the seam's POSIX adapter from a real resource: the file beside this test
// program that os/resources.h names. Each case stores its bytes there,
// then loads them in a death test's child, which either reports the
// values it took or ends with the launcher's line and exit code. The same
// lines and codes end a Windows launcher (tests/packer/branding_test.cpp).
// Every case that stores a resource is in the one test below, so that no
// other process of this program writes the same file meanwhile.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/config.h"
#include "rules/config_format.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

void append_le(Bytes *out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void append_crc(Bytes *out) { append_le(out, crc32_z(0, out->data(), out->size()), 4); }

/// A stored configuration as the packer writes it, with `fields` (by
/// config_format::Field) in format `format`.
Bytes stored(const std::map<int, std::u16string> &fields, unsigned format = config_format::format_version) {
  Bytes out(std::begin(config_format::magic), std::end(config_format::magic));
  append_le(&out, format, 2);
  unsigned bits = 0;
  for (const auto &field : fields) bits |= 1u << field.first;
  append_le(&out, bits, 2);
  for (const auto &field : fields) {
    append_le(&out, field.second.size(), 2);
    for (char16_t const unit : field.second) append_le(&out, unit, 2);
  }
  append_crc(&out);
  return out;
}

std::string utf8(const char16_t *text) {
  std::string out;
  for (; *text != u'\0'; ++text) out += static_cast<char>(*text);  // the cases' text is ASCII
  return out;
}

/// What the child reports once the configuration is loaded.
std::string report() {
  std::ostringstream out;
  out << "template=" << utf8(config_target_template()) << " company=" << utf8(config_company())
      << " product=" << utf8(config_product()) << " version=" << utf8(config_version())
      << " error-box=" << config_error_box() << " check-content=" << config_check_content()
      << " progress=" << config_progress() << " keep=" << config_keep_versions() << "\n";
  return out.str();
}

std::string compiled_in(const char *options = " error-box=0 check-content=0 progress=0 keep=1") {
  return std::string("template={CACHE_DIR}\\Quillory\\Tidewatch company=Quillory product=Mirafelt version=1.6.0.0") +
         options + "\n";
}

/// Where os/resources.h finds this program's resource of `type`/`name`.
fs::path resource_file(std::uint16_t type, std::uint16_t name) {
  return fs::read_symlink("/proc/self/exe").string() + ".resource-" + std::to_string(type) + "-" + std::to_string(name);
}

std::string file_text(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Loads the configuration with standard output (the stream the failure
/// lines take) pointed at `file`, and reports what it took there.
[[noreturn]] void load_and_report(const fs::path &file) {
  int const descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(descriptor, STDOUT_FILENO);
  config_load();
  std::string const said = report();
  fputs(said.c_str(), stdout);
  fflush(stdout);
  _exit(0);
}

/// The resource as a case leaves it: bytes, none at all, or a directory
/// where the file would be (a resource that is there but cannot be read).
struct Resource {
  enum Form { none, bytes, directory } form;
  Bytes content;
};

Resource with(Bytes content) { return Resource{Resource::bytes, std::move(content)}; }

Bytes cut(Bytes content, std::size_t length) {
  content.resize(length);
  return content;
}

Bytes flipped(Bytes content, std::size_t at) {
  content[at] ^= 0x01;
  return content;
}

/// A good configuration whose fields bit also claims the options, which
/// are not there (the checksum made anew, so that only the fields are at
/// fault).
Bytes claims_missing_field() {
  Bytes content = stored({{config_format::company_field, u"Acme"}});
  content.resize(content.size() - 4);
  content[6] |= 1u << config_format::options_field;
  append_crc(&content);
  return content;
}

struct Case {
  const char *name;
  Resource resource;
  int exit_code;
  std::string output;  // the failure line, or the values taken
};

TEST(StoredConfigDeathTest, EachStoredFormEndsWithItsLineOrGivesItsValues) {
  Bytes const good = stored({{config_format::target_field, u"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"},
                             {config_format::company_field, u"Acme"},
                             {config_format::product_field, u"Rocket"},
                             {config_format::version_field, u"2.0.1.0"},
                             {config_format::options_field, u"error-box progress keep-versions=3"}});
  std::string const damaged = "Error, the stored configuration is damaged.\n";
  std::string const unsafe_template = "Error, the stored configuration holds an unsafe target directory template.\n";
  std::vector<Case> const cases{
      {"none stored", Resource{Resource::none, {}}, 0, compiled_in()},
      {"every field", with(good), 0,
       "template={CACHE_DIR}\\{COMPANY}\\{PRODUCT} company=Acme product=Rocket version=2.0.1.0 error-box=1 "
       "check-content=0 progress=1 keep=3\n"},
      {"options alone", with(stored({{config_format::options_field, u"check-content keep-versions=all"}})), 0,
       compiled_in(" error-box=0 check-content=1 progress=0 keep=4294967295")},
      {"no field", with(stored({})), 0, compiled_in()},
      {"a template with the compiled-in names",
       with(stored({{config_format::target_field, u"{TEMP}\\{COMPANY}-{VERSION}"}})), 0,
       "template={TEMP}\\{COMPANY}-{VERSION} company=Quillory product=Mirafelt version=1.6.0.0 error-box=0 "
       "check-content=0 progress=0 keep=1\n"},
      {"cut inside the checksum", with(cut(good, good.size() - 1)), 2, damaged},
      {"cut to the magic", with(cut(good, 4)), 2, damaged},
      {"empty", with({}), 2, damaged},
      {"a changed byte", with(flipped(good, 12)), 2, damaged},
      {"a field it claims and lacks", with(claims_missing_field()), 2, damaged},
      {"a byte after the checksum", with([&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()),
       2, damaged},
      {"a later format", with(stored({{config_format::company_field, u"Acme"}}, 2)), 2,
       "Error, the stored configuration is of a format this launcher does not read.\n"},
      {"a template outside the user's folders", with(stored({{config_format::target_field, u"C:\\Windows\\Temp\\x"}})),
       2, unsafe_template},
      {"a forward slash in the template", with(stored({{config_format::target_field, u"{TEMP}/x"}})), 2,
       unsafe_template},
      {"a template with an unknown token", with(stored({{config_format::target_field, u"{TEMP}\\{NO_SUCH}"}})), 2,
       unsafe_template},
      {"a company that climbs where the template names it",
       with(stored({{config_format::target_field, u"{TEMP}\\{COMPANY}"}, {config_format::company_field, u"..\\x"}})), 2,
       unsafe_template},
      {"a product that makes a device name where the template names it",
       with(stored({{config_format::target_field, u"{TEMP}\\{PRODUCT}"}, {config_format::product_field, u"COM1"}})), 2,
       unsafe_template},
      {"a company with a control character", with(stored({{config_format::company_field, u"Ac\x01e"}})), 2,
       "Error, the stored configuration holds an unsafe company name.\n"},
      {"a product with a control character", with(stored({{config_format::product_field, u"Ro\x1f"}})), 2,
       "Error, the stored configuration holds an unsafe product name.\n"},
      {"a version that is no version", with(stored({{config_format::version_field, u"2.0.1.x"}})), 2,
       "Error, the stored configuration holds a version that is not four numbers.\n"},
      {"an option the launcher does not know", with(stored({{config_format::options_field, u"error-bog"}})), 2,
       "Error, the stored configuration holds an option this launcher does not know.\n"},
      {"a resource that cannot be read", Resource{Resource::directory, {}}, 2,
       "Error, couldn't read the stored configuration.\n"},
  };
  fs::path const resource = resource_file(config_format::resource_type, config_format::resource_id);
  fs::path const said = testing::TempDir() + "stored_config_said";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(resource);
    if (c.resource.form == Resource::bytes) {
      std::ofstream out(resource, std::ios::binary);
      out.write(reinterpret_cast<const char *>(c.resource.content.data()),
                static_cast<std::streamsize>(c.resource.content.size()));
    } else if (c.resource.form == Resource::directory) {
      fs::create_directory(resource);
    }
    fs::remove(said);
    EXPECT_EXIT(load_and_report(said), testing::ExitedWithCode(c.exit_code), "^$");
    EXPECT_EQ(file_text(said), c.output);
  }
  fs::remove_all(resource);
}

}  // namespace
