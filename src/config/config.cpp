#include "config/config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_tree.h"
#include "json/strict_json.h"
#include "json/text.h"

namespace orvel {

namespace {

using json::ParseResult;
using json::Reader;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kPlatformVariable = "platform_arch";

// ---- Reading ---------------------------------------------------------------

ParseResult<void> read_module(Reader& reader, ModuleConfig& module) {
  const json::Field fields[] = {
      json::bool_field("enabled", module.enabled, json::Presence::Defaulted),
      json::string_field("requiredVersion", module.requiredVersion, json::Presence::Defaulted),
      json::string_field("currentVersion", module.currentVersion, json::Presence::Defaulted),
  };
  return json::read_record(
      reader, {.expected = "struct ModuleConfig", .fields = fields, .array_form = json::ArrayForm::Accepted});
}

ParseResult<void> read_modules(Reader& reader, std::map<std::string, ModuleConfig>& modules) {
  if (auto opened = reader.begin_object("a map"); !opened) return opened;
  modules.clear();  // present but empty means no modules, not the defaults
  while (true) {
    auto name = reader.next_key();
    if (!name) return std::unexpected(name.error());
    if (!*name) return {};
    ModuleConfig module;
    if (auto read = read_module(reader, module); !read) return read;
    modules[**name] = std::move(module);  // a name listed twice keeps its later entry
  }
}

ParseResult<UpdaterConfig> parse_config(std::string_view text) {
  UpdaterConfig config = default_config();
  const json::Field fields[] = {
      json::string_field("platform_arch", config.platform_arch, json::Presence::Defaulted),
      {"modules", json::Presence::Defaulted, [&config](Reader& r) { return read_modules(r, config.modules); }},
  };
  auto keep_extra = [&config](Reader& reader, const std::string& key) -> ParseResult<void> {
    auto value = reader.read_value();
    if (!value) return std::unexpected(value.error());
    config.extra[key] = std::move(*value);  // a repeated key keeps its later value
    return {};
  };
  Reader reader(text);
  auto read =
      json::read_record(reader, {.expected = "struct UpdaterConfig", .fields = fields, .other_key = keep_extra});
  if (read) read = reader.finish();
  if (!read) return std::unexpected(read.error());
  return config;
}

// Reads the file as text: not-found passes through unchanged so that the
// caller can tell "nothing there" from other failures.
Result<std::string> read_config_text(const Path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return bytes;
  if (!json::is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
  return bytes;
}

std::string_view without_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// The platform_arch environment variable replaces the configured platform
// when it holds real text; its value is taken as is, blanks included.
void apply_platform_override(UpdaterConfig& config) {
  auto value = env().get_environment(kPlatformVariable);
  if (!value || !json::is_valid_utf8(*value) || json::is_blank(*value)) return;
  config.platform_arch = std::move(*value);
}

// ---- Writing ---------------------------------------------------------------

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The indentation of `level`, the quoted key and ": ".
void append_key(std::string& out, int level, std::string_view key) {
  append_indent(out, level);
  json::append_string(out, key);
  out += ": ";
}

// The shortest digits that read back as the same double, laid out
// positionally for moderate exponents ("100.0", "0.001") and with an
// exponent otherwise ("1e20", "1.5e-7"), always recognisably a double.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no such number; nothing we read can hold one
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
}

void append_value(std::string& out, const nlohmann::json& value, int level);

template <class Members, class WriteMember>
void append_container(std::string& out, char open, char close, const Members& members, int level,
                      WriteMember write_member) {
  out += open;
  bool first = true;
  for (const auto& member : members) {
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, level + 1);
    write_member(member);
  }
  if (!first) {
    out += '\n';
    append_indent(out, level);
  }
  out += close;
}

void append_value(std::string& out, const nlohmann::json& value, int level) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      append_container(out, '{', '}', value.items(), level, [&](const auto& member) {
        json::append_string(out, member.key());
        out += ": ";
        append_value(out, member.value(), level + 1);
      });
      break;
    case nlohmann::json::value_t::array:
      append_container(out, '[', ']', value, level,
                       [&](const nlohmann::json& element) { append_value(out, element, level + 1); });
      break;
    case nlohmann::json::value_t::string:
      json::append_string(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::number_float:
      append_double(out, value.get<double>());
      break;
    default:  // null, booleans and integers: the library writes them as we do
      out += value.dump();
  }
}

// A module's own members in their fixed order: whether, which version is
// wanted, which one is installed.
void append_module(std::string& out, const ModuleConfig& module) {
  out += "{\n";
  append_key(out, 3, "enabled");
  out += module.enabled ? "true" : "false";
  out += ",\n";
  append_key(out, 3, "requiredVersion");
  json::append_string(out, module.requiredVersion);
  out += ",\n";
  append_key(out, 3, "currentVersion");
  json::append_string(out, module.currentVersion);
  out += "\n";
  append_indent(out, 2);
  out += "}";
}

// Creates `directory` and whatever is missing above it, and flushes the
// directory holding each new one: a new directory's name is only durable once
// its parent is flushed, and the file saved into it would go with it.
Status create_directories_durably(const Path& directory) {
  std::vector<Path> missing;
  for (Path level = directory; level.has_relative_path() && !path_exists(level); level = level.parent_path()) {
    missing.push_back(level);
  }
  if (auto created = create_directory_with_parents(directory); !created) return created;
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    const Path parent = level->has_parent_path() ? level->parent_path() : Path(".");
    if (auto synced = env().sync_directory(parent); !synced) return synced;
  }
  return {};
}

}  // namespace

std::map<std::string, ModuleConfig> default_modules() {
  return {{"Orvel_Node", ModuleConfig{}}, {"Orvel_Server", ModuleConfig{}}};
}

UpdaterConfig default_config() {
  UpdaterConfig config;
  config.platform_arch = "default";
  config.modules = default_modules();
  return config;
}

std::string config_to_text(const UpdaterConfig& config) {
  std::string out = "{\n";
  append_key(out, 1, "platform_arch");
  json::append_string(out, config.platform_arch);
  out += ",\n";
  append_key(out, 1, "modules");
  append_container(out, '{', '}', config.modules, 1, [&](const auto& entry) {
    json::append_string(out, entry.first);
    out += ": ";
    append_module(out, entry.second);
  });
  for (const auto& [key, value] : config.extra) {
    out += ",\n";
    append_key(out, 1, key);
    append_value(out, value, 1);
  }
  out += "\n}";
  return out;
}

Status save_config(const Path& path, const UpdaterConfig& config) {
  if (path.has_parent_path()) {
    if (auto created = create_directories_durably(path.parent_path()); !created) return created;
  }
  return write_file_durably(path, config_to_text(config));
}

Result<UpdaterConfig> load_config(const Path& path, Logger& logger) {
  auto preserve = [&](const std::string& error) {
    const std::string message = "Cannot load config " + path_to_utf8(path) + "; preserving it: " + error +
                                ". Fix the file, or delete it to use defaults";
    logger.error(message);
    return fail_other(message);
  };

  UpdaterConfig config;
  auto text = read_config_text(path);
  if (text) {
    auto parsed = parse_config(without_byte_order_marks(*text));
    if (!parsed) return preserve(parsed.error().text());
    config = std::move(*parsed);
  } else if (text.error().kind() == ErrorKind::NotFound && !path_exists(path)) {
    config = default_config();
  } else {
    return preserve(text.error().text());
  }

  apply_platform_override(config);
  // Written back whenever that changes a byte: creates a missing file, fills
  // in defaults, drops unknown module keys and stores the override. A file
  // already in the written form is left alone, so a run with nothing to do
  // writes and flushes nothing here.
  if (!text || *text != config_to_text(config)) {
    if (auto saved = save_config(path, config); !saved) return fail(saved.error());
  }
  return config;
}

}  // namespace orvel
