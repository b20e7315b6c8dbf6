// Branding the launcher at pack time: its icon (RT_GROUP_ICON and RT_ICON),
// its version block (RT_VERSION) and the configuration it reads when it
// starts (rules/config_format.h: the target directory template and the
// values of {COMPANY}, {PRODUCT} and {VERSION}). A value not given keeps
// what the launcher holds; with nothing given, nothing changes.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/config_format.h"
#include "rules/template_tokens.h"
#include "tools/packer/errors.h"
#include "tools/packer/ico_file.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"

namespace packer {

struct VersionChanges;
struct Derivation;
struct DerivedBefore;

/// The options as given on the command line (UTF-8).
struct BrandingOptions {
  std::optional<std::string> icon, company, product, description, version, copyright, target;
  // Launch options (the configuration's options field), not branding: they
  // change the stored configuration alone. `check` is "stamp" or "content".
  bool error_box = false;
  bool no_error_box = false;  // takes a stored error-box out again
  bool progress = false;
  bool no_progress = false;  // takes a stored progress out again
  std::optional<std::string> check;
  // "N" (0 to 65535) or "all": the other versions of the family a start keeps.
  std::optional<std::string> keep_versions;

  bool any() const { return icon || company || product || description || version || copyright || target; }
};

/// A configuration resource's fields; a field not stored leaves the
/// launcher's compiled-in value.
struct StoredConfig {
  std::array<std::optional<std::u16string>, config_format::field_count> fields;
};

/// The configuration stored in `resources`, nothing when there is none.
/// One that the launcher would refuse (damaged, of another format, or
/// with a value against the rules) is a pe::Error saying why.
std::optional<StoredConfig> read_stored_config(const pe::ResourceTree &resources);

/// The resource bytes of `config`.
pe::Bytes config_resource(const StoredConfig &config);

/// What a --version text gives: the four numbers; an InputError says what
/// is wrong with any other text.
std::array<std::uint16_t, 4> parse_version(const std::string &text);

/// Why a target template is refused (an InputError), checked as it will
/// expand with `values`, as far as the packer can without the user's
/// machine: the launcher applies the same rule when it starts.
void check_template(const std::u16string &text, const config_format::TemplateValues &values);

/// The tokens of `kinds`, kind by kind, each in table order, as written
/// ("{COMPANY}"), joined by `separator`, the last two by `last_separator`
/// when one is given (", " and " and "). The packer's messages and its
/// help list tokens from here, so that they name the very tokens the
/// launcher expands.
std::string template_token_list(std::initializer_list<template_tokens::Kind> kinds, std::string_view separator,
                                std::string_view last_separator = {});

/// Everything `pack` changes besides the payload, worked out and checked
/// before anything is compressed. It owns the bytes it puts into the tree,
/// so it must outlive the rebuild.
class Branding {
 public:
  /// Checks the options, the icon file and the launcher's own version
  /// block and stored configuration; InputErrors name what is wrong.
  /// `output` gives the version block's OriginalFilename and, for a
  /// launcher whose compiled-in values are the project's placeholders (a
  /// KORBIX_DEFAULTS resource) and that stores no configuration, the names
  /// and the target that are not given.
  Branding(const BrandingOptions &options, const pe::ResourceTree &launcher, const std::filesystem::path &launcher_path,
           const std::filesystem::path &output);
  Branding(const Branding &) = delete;
  Branding &operator=(const Branding &) = delete;

  /// Puts the icon, the version block and the configuration into
  /// `resources`, each replacing every resource of its kind. A target
  /// derived from the output's name is completed with the checksum of
  /// `payload`.
  void apply(pe::ResourceTree &resources, std::span<const std::uint8_t> payload);

  /// The target template the output stores (UTF-8), empty when it keeps the
  /// launcher's compiled-in one; complete once apply() ran.
  const std::string &stored_target() const { return stored_target_; }

  /// The template the output will store, known before the payload is: a
  /// target derived from the output's name has its checksum as eight
  /// zeros, as long as the digits that complete it. Nothing when the output
  /// keeps the launcher's compiled-in template, which the packer cannot know.
  std::optional<std::u16string> planned_target() const;
  /// How a planned template is shown in a message: "--target '...'" or the
  /// template that the launcher stores or that was derived.
  std::string planned_target_shown() const;
  /// The values of {COMPANY}, {PRODUCT} and {VERSION} stored with it.
  config_format::TemplateValues planned_values() const;

  /// The values of the launcher's stored configuration that the output
  /// keeps, as the summary names them ("company 'Acme'"): chosen by a
  /// publisher, not given now, and not derived by an earlier pack.
  const std::vector<std::string> &kept_from_launcher() const { return kept_; }

 private:
  /// The names, version and texts given, and the target: what the
  /// configuration stores, put into `config` (the launcher's, with the
  /// launch options merged), and what they change in the version block.
  /// `derive`: a launcher of placeholders, whose pack takes the names,
  /// version and target not given from `output`.
  VersionChanges configure(const BrandingOptions &options, const Derivation &derive,
                           const std::filesystem::path &output, StoredConfig &config);
  /// Notes the values of the launcher's configuration that the output
  /// keeps as they were: not given, not derived, not changed.
  void note_kept(const std::optional<StoredConfig> &stored, const DerivedBefore &derived,
                 const BrandingOptions &options);
  /// The launcher's version block with `changes` made, under its name and
  /// language.
  void set_version_block(const pe::ResourceTree &launcher, const std::filesystem::path &launcher_path,
                         const VersionChanges &changes);
  /// The icon file's images and their group, under the name and language
  /// of the launcher's first group.
  void set_icon(const std::string &file, const pe::ResourceTree &launcher);

  bool active_ = false;
  pe::Bytes icon_file_;
  std::vector<IconImage> icons_;
  pe::Bytes icon_group_;
  pe::Key icon_group_name_;
  std::uint16_t icon_language_ = 0;
  pe::Bytes version_block_;
  pe::Key version_name_;
  std::uint16_t version_language_ = 0;
  StoredConfig config_fields_;
  std::optional<pe::Bytes> config_;
  std::optional<std::u16string> default_target_;  // all but the payload's checksum
  std::string stored_target_;
  StoredConfig planned_;     // what the configuration will store, the derived target's checksum aside
  bool target_given_ = false;
  std::vector<std::string> kept_;
};

}  // namespace packer
