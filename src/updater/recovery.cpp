#include "updater/recovery.h"

#include <cstdint>
#include <string_view>

#include "updater/pipeline.h"

namespace orvel {
namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    std::uint32_t smallest;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Only the name decides; the entry's kind is left to Installation::open,
// which refuses anything but a real directory.
bool names_transaction_directory(std::string_view name) {
  return is_valid_utf8(name) && name.size() >= kTransactionPrefix.size() && name.starts_with(kTransactionPrefix);
}

}  // namespace

Result<std::vector<RecoveredInstall>> recover_interrupted_installations(const Path& install_root) {
  auto entries = env().list_directory(install_root);
  if (!entries) return fail(entries.error());
  std::vector<RecoveredInstall> recovered;
  for (const DirEntry& entry : *entries) {
    if (!names_transaction_directory(entry.name)) continue;
    std::string module = entry.name.substr(kTransactionPrefix.size());
    auto installation = Installation::open(install_root, module);
    if (!installation) return fail(installation.error());
    auto outcome = installation->recover();
    if (!outcome) return fail(outcome.error());
    if (*outcome) recovered.push_back({std::move(module), std::move(*installation), std::move((*outcome)->version)});
  }
  return recovered;
}

Status record_recovered_installations(const std::vector<RecoveredInstall>& recovered, UpdaterConfig& config,
                                      const Path& config_path, Logger& logger) {
  for (const RecoveredInstall& install : recovered) {
    // Recorded before finishing: a run that stops in between finds the
    // installation completed again and records the same version.
    if (auto listed = config.modules.find(install.module); listed != config.modules.end()) {
      listed->second.currentVersion = install.version;
      if (auto saved = save_config(config_path, config); !saved) return saved;
    }
    finish_installation(install.installation, logger);
    logger.info(install.module + " | Recovered completed installation");
  }
  return {};
}

}  // namespace orvel
