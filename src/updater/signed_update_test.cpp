// Whole runs in signed mode: a release server publishes the index and the
// archives with their signature files, and each case spoils one part of an
// otherwise good release. Every refusal must name its cause exactly and leave
// the installed module and the configuration as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/trust_state.h"
#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/os_error.h"
#include "testing/test_helpers.h"
#include "testing/zip_builder.h"
#include "updater/update_cycle.h"
#include "updater/whole_run_test.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::BodyFraming;
using testing::describe_messages;
using testing::FaultEnv;
using testing::hashed_tree_listing;
using testing::kConfigUrlPath;
using testing::kIdentity;
using testing::logged;
using testing::read_test_file;
using testing::ScriptedResponse;
using testing::sha256_hex;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

constexpr std::string_view kPlatform = "linux_x64";
// 2025-06-15T15:06:40Z: the clock of every run here.
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::uint64_t kCounter = 7;
const std::string kNewest = "1.3.0";

signing::PrivateKey new_key() {
  auto key = signing::generate_private_key();
  EXPECT_TRUE(key) << key.error().text();
  return key.value_or(signing::PrivateKey{});
}

// An envelope carrying one signature by each of `signers`, in that order.
std::string envelope_signed_by(std::string_view payload_type, const std::string& payload,
                               const std::vector<signing::PrivateKey>& signers) {
  nlohmann::json envelope = nlohmann::json::parse(signing::make_envelope(payload_type, payload, signers.front()));
  for (std::size_t i = 1; i < signers.size(); ++i) {
    const auto other = nlohmann::json::parse(signing::make_envelope(payload_type, payload, signers[i]));
    envelope["signatures"].push_back(other["signatures"][0]);
  }
  return envelope.dump();
}

// A document's signature file, or 404 when nobody signed it.
ScriptedResponse signature_file(std::string_view payload_type, const std::string& payload,
                                const std::vector<signing::PrivateKey>& signers) {
  if (signers.empty()) return answer(404);
  return answer(200, envelope_signed_by(payload_type, payload, signers));
}

std::string manifest_of(const std::string& bytes, const std::string& version) {
  return R"({"zipSha256": ")" + sha256_hex(bytes) + R"(", "version": ")" + version + R"("})";
}

// One archive as the server will publish it.
struct PublishedArchive {
  std::string bytes;
  BodyFraming framing = BodyFraming::ContentLength;
  // Sends the body up to here, then nothing for a minute.
  std::optional<std::size_t> stall_after_bytes;
  signing::ArchiveStatement statement;
  std::vector<signing::PrivateKey> signers;  // none: no signature file (404)
  std::optional<std::string> manifest;       // none: no manifest (404)
};

// A whole release and the installation's state before the run. Made good;
// a case then spoils one part of it.
struct Release {
  signing::PrivateKey release_key = new_key();  // the one key the run trusts
  signing::PrivateKey stranger_key = new_key();
  std::string index;
  signing::IndexStatement index_statement;
  std::vector<signing::PrivateKey> index_signers;  // none: no signature file (404)
  std::map<std::string, PublishedArchive> archives;
  ModuleConfig node{.enabled = true, .requiredVersion = "latest", .currentVersion = "1.2.0"};
  std::optional<std::string> trust_file;
  std::optional<std::string> cached_newest;  // in the download cache before the run
  // A well-formed archive of the newest version that its statement does not
  // name: installed, it would show "1.3.9".
  std::string impostor_of_newest;

  // Replaces the index together with the digest its statement gives.
  void set_index(std::string text) {
    index = std::move(text);
    index_statement.index_sha256 = sha256_hex(index);
  }
  PublishedArchive& newest() { return archives.at(kNewest); }
};

std::string index_listing(const std::vector<std::string>& versions) {
  nlohmann::json index = nlohmann::json::object();
  for (const std::string& version : versions) index[version][std::string(kPlatform)]["Orvel_Node"] = "";
  return index.dump();
}

std::string archive_address_path(const std::string& version) {
  return "/dl/" + version + "/" + std::string(kPlatform) + "/Orvel_Node.zip";
}

// The fault env, able to refuse every write of the trust file (its last
// step, the rename onto it).
class SignedRunEnv : public FaultEnv {
 public:
  void refuse_trust_file_writes() { refuse_trust_file_writes_ = true; }

  Status rename(const Path& from, const Path& to) override {
    if (refuse_trust_file_writes_ && to.filename() == Path(kTrustFileName)) return fail(testing::os_error(EROFS));
    return FaultEnv::rename(from, to);
  }

 private:
  std::atomic<bool> refuse_trust_file_writes_{false};
};

// An installation with Orvel_Node 1.2.0 live and a release server whose
// index lists 1.1.0, 1.2.0 and 1.3.0. The run trusts the release key, and its
// clock stands at kNow.
class SignedUpdateTest : public testing::WholeRunTest<SignedRunEnv> {
 protected:
  SignedUpdateTest() {
    env_.set_unix_time(kNow);
    options_.trusted_keys = {release_.release_key.public_key};
    make_good_release();
    write_test_file(install_ / "Orvel_Node" / "Orvel_Node", "#!/bin/sh\n");
    write_test_file(install_ / "Orvel_Node" / "VERSION.txt", "1.2.0");
  }

  std::string module_archive(const std::string& name, const std::string& version_text) const {
    const Path file = dir_ / "site" / (name + ".zip");
    fs::create_directories(file.parent_path());
    testing::build_zip(file, {ZipTestEntry("Orvel_Node", "#!/bin/sh\n"), ZipTestEntry("VERSION.txt", version_text),
                              ZipTestEntry("payload.bin", std::string(6000, 'p'), ZipCompression::Store)});
    return read_test_file(file);
  }

  void make_good_release() {
    release_.set_index(index_listing({"1.1.0", "1.2.0", kNewest}));
    release_.index_statement.counter = kCounter;
    release_.index_statement.expires = signing::format_utc_timestamp(kNow + 24 * 3600);
    release_.index_signers = {release_.release_key};
    release_.impostor_of_newest = module_archive("impostor", "1.3.9");
    for (const std::string version : {"1.1.0", "1.3.0"}) {
      PublishedArchive archive;
      archive.bytes = module_archive(version, version);
      archive.statement = {.module = "Orvel_Node",
                           .platform = std::string(kPlatform),
                           .version = version,
                           .sha256 = sha256_hex(archive.bytes),
                           .size = archive.bytes.size()};
      archive.signers = {release_.release_key};
      archive.manifest = manifest_of(archive.bytes, version);
      release_.archives[version] = std::move(archive);
    }
  }

  // Publishes the release and sets up the installation's files.
  void publish() {
    const Release& r = release_;
    server_.respond(std::string(kConfigUrlPath), endpoint_reply());
    server_.respond("/index.json", answer(200, r.index));
    server_.respond(
        "/index.json.sig",
        signature_file(signing::kIndexPayloadType, signing::index_statement_json(r.index_statement), r.index_signers));
    for (const auto& [version, archive] : r.archives) {
      ScriptedResponse body = answer(200, archive.bytes);
      body.framing = archive.framing;
      body.stall_after_bytes = archive.stall_after_bytes;
      body.stall_for = std::chrono::minutes(1);
      server_.respond(archive_address_path(version), body);
      server_.respond(archive_address_path(version) + ".manifest.json",
                      archive.manifest ? answer(200, *archive.manifest) : answer(404));
      server_.respond(archive_address_path(version) + ".sig",
                      signature_file(signing::kArchivePayloadType, signing::archive_statement_json(archive.statement),
                                     archive.signers));
    }

    UpdaterConfig config = default_config();
    config.platform_arch = std::string(kPlatform);
    config.modules = {{"Orvel_Node", r.node}, {"Orvel_Server", {false, "latest", ""}}};
    fs::create_directories(config_path_.parent_path());
    ASSERT_TRUE(save_config(config_path_, config));
    if (r.trust_file) write_test_file(trust_path_, *r.trust_file);
    if (r.cached_newest) write_test_file(cached_path(kNewest), *r.cached_newest);
  }

  [[nodiscard]] std::string trust_text() const {
    return fs::exists(trust_path_) ? read_test_file(trust_path_) : "(none)";
  }
  [[nodiscard]] Path cached_path(const std::string& version) const {
    return install_ / ".staging" / ("Orvel_Node_linux_x64_" + version + ".zip");
  }
  [[nodiscard]] int signature_requests() const {
    int count = server_.request_count("/index.json.sig");
    for (const auto& [version, archive] : release_.archives) {
      count += server_.request_count(archive_address_path(version) + ".sig");
    }
    return count;
  }

  Release release_;
  const Path trust_path_ = install_ / "configs" / "Orvel_Updater_Trust.json";
};

// Where a refusal stops the run, which decides how it is reported.
enum class Stage {
  Accepted,  // no refusal
  Index,     // every index attempt fails, and the run with them
  Decision,  // the module's decision fails; only the run's last line has it
  Download,  // the module's download thread fails; logged for the module
};

struct SignedCase {
  const char* name;
  void (*spoil)(Release&);
  Stage stage;
  // The refusal's text; "{cached}" and "{url}" stand for the cache path and
  // the address of the newest archive. For an accepted case, the version
  // installed.
  std::string expected;
};

void PrintTo(const SignedCase& c, std::ostream* out) { *out << c.name; }

class SignedRunTest : public SignedUpdateTest, public ::testing::WithParamInterface<SignedCase> {
 protected:
  std::string expected_text() const {
    std::string text = GetParam().expected;
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"{cached}", cached_path(kNewest).string()},
          {"{url}", server_.url(archive_address_path(kNewest))}}) {
      if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    }
    return text;
  }
};

TEST_P(SignedRunTest, AcceptsOnlyWhatTheReleaseKeysVouchFor) {
  const SignedCase& c = GetParam();
  c.spoil(release_);
  publish();
  const std::string config_before = read_test_file(config_path_);
  const std::string trust_before = trust_text();
  const auto live_before = hashed_tree_listing(install_ / "Orvel_Node");

  auto outcome = run();
  const std::vector<std::string> messages = log();
  SCOPED_TRACE(describe_messages(messages));
  EXPECT_EQ(std::ranges::find(messages, "WARN Release has no manifest; using legacy ZIP validation"), messages.end());
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));

  if (c.stage == Stage::Accepted) {
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), c.expected);
    EXPECT_NE(read_test_file(config_path_).find("\"currentVersion\": \"" + c.expected + "\""), std::string::npos);
    EXPECT_EQ(trust_text(), trust_state_text(kCounter));
    return;
  }

  const std::string refusal = expected_text();
  ASSERT_FALSE(outcome);
  switch (c.stage) {
    case Stage::Index:
      EXPECT_EQ(outcome.error().text(), "Failed to get package index after retries: " + refusal);
      EXPECT_EQ(messages, (std::vector<std::string>{
                              kIdentity[0], kIdentity[1], "ERROR Failed to get package index, retrying",
                              "ERROR " + refusal, "ERROR Failed to get package index, retrying", "ERROR " + refusal}));
      EXPECT_EQ(trust_text(), trust_before);
      break;
    case Stage::Decision:
      EXPECT_EQ(outcome.error().text(), "Update failed: " + refusal);
      EXPECT_EQ(messages.back(), "ERROR Update failed: " + refusal);
      EXPECT_EQ(signature_requests(), 1);
      break;
    case Stage::Download:
      EXPECT_EQ(outcome.error().text(), "Update failed: Orvel_Node: " + refusal);
      EXPECT_NE(std::ranges::find(messages, "ERROR Orvel_Node | " + refusal), messages.end());
      EXPECT_EQ(messages.back(), "ERROR Update failed: Orvel_Node: " + refusal);
      break;
    case Stage::Accepted:
      break;
  }
  if (c.stage != Stage::Index) {
    EXPECT_EQ(trust_text(), trust_state_text(kCounter));
  }
  EXPECT_EQ(hashed_tree_listing(install_ / "Orvel_Node"), live_before);
  EXPECT_EQ(read_test_file(config_path_), config_before);
  // Nothing of a refused archive stays under its final name, and nothing past
  // its signed size reached the disk.
  EXPECT_FALSE(fs::exists(cached_path(kNewest)));
  if (fs::exists(install_ / ".staging")) {
    for (const auto& entry : fs::directory_iterator(install_ / ".staging")) {
      EXPECT_LE(fs::file_size(entry.path()), release_.newest().statement.size) << entry.path();
    }
  }
}

const SignedCase kSignedCases[] = {
    {"good release", [](Release&) {}, Stage::Accepted, "1.3.0"},
    {"tampered index byte", [](Release& r) { r.index.replace(r.index.find("1.1.0"), 5, "1.9.0"); }, Stage::Index,
     "Package index signature is invalid"},
    {"index signed by a wrong key", [](Release& r) { r.index_signers = {r.stranger_key}; }, Stage::Index,
     "Package index signature is invalid"},
    {"index signature missing", [](Release& r) { r.index_signers.clear(); }, Stage::Index,
     "Package index signature is missing"},
    {"expired index", [](Release& r) { r.index_statement.expires = signing::format_utc_timestamp(kNow - 1); },
     Stage::Index, "Package index has expired (2025-06-15T15:06:39Z)"},
    {"index expiring this second", [](Release& r) { r.index_statement.expires = signing::format_utc_timestamp(kNow); },
     Stage::Accepted, "1.3.0"},
    {"replayed lower counter", [](Release& r) { r.trust_file = trust_state_text(kCounter + 2); }, Stage::Index,
     "Package index is older than one already seen (counter 7 < 9)"},
    {"counter already seen", [](Release& r) { r.trust_file = trust_state_text(kCounter); }, Stage::Accepted, "1.3.0"},
    {"unknown key beside the good key",
     [](Release& r) {
       r.index_signers = {r.stranger_key, r.release_key};
       r.newest().signers = {r.stranger_key, r.release_key};
     },
     Stage::Accepted, "1.3.0"},
    {"downgrade through latest", [](Release& r) { r.set_index(index_listing({"1.1.0"})); }, Stage::Decision,
     "Orvel_Node | Refusing to downgrade from 1.2.0 to 1.1.0"},
    {"older version pinned", [](Release& r) { r.node.requiredVersion = "1.1.0"; }, Stage::Accepted, "1.1.0"},
    {"archive signature missing", [](Release& r) { r.newest().signers.clear(); }, Stage::Download,
     "Archive signature is missing"},
    {"archive signed by a wrong key", [](Release& r) { r.newest().signers = {r.stranger_key}; }, Stage::Download,
     "Archive signature is invalid"},
    {"statement for another module", [](Release& r) { r.newest().statement.module = "Orvel_Server"; }, Stage::Download,
     "Archive signature does not match Orvel_Node linux_x64 1.3.0"},
    {"statement for another version", [](Release& r) { r.newest().statement.version = "1.1.0"; }, Stage::Download,
     "Archive signature does not match Orvel_Node linux_x64 1.3.0"},
    {"tampered archive byte with a re-made manifest",
     [](Release& r) {
       r.newest().bytes[r.newest().bytes.size() / 2] ^= 0x01;
       r.newest().manifest = manifest_of(r.newest().bytes, kNewest);
     },
     Stage::Download, "Release manifest disagrees with the archive signature: {url}.manifest.json"},
    {"manifest naming another digest", [](Release& r) { r.newest().manifest = manifest_of("other", kNewest); },
     Stage::Download, "Release manifest disagrees with the archive signature: {url}.manifest.json"},
    {"tampered archive byte without a manifest",
     [](Release& r) {
       r.newest().bytes[r.newest().bytes.size() / 2] ^= 0x01;
       r.newest().manifest.reset();
     },
     Stage::Download, "Archive checksum mismatch: {cached}"},
    {"no manifest", [](Release& r) { r.newest().manifest.reset(); }, Stage::Accepted, "1.3.0"},
    {"another archive in the cache", [](Release& r) { r.cached_newest = r.impostor_of_newest; }, Stage::Accepted,
     "1.3.0"},
    {"body shorter than signed", [](Release& r) { ++r.newest().statement.size; }, Stage::Download,
     "Archive size mismatch: {cached}"},
    {"body longer than signed, announced", [](Release& r) { r.newest().bytes += std::string(100, 'x'); },
     Stage::Download, "Archive is larger than its signature says: {url}"},
    // Without a length announced, only counting cuts the body off: the server
    // stalls for a minute after the excess, which only a cut-off download
    // never waits for.
    {"body longer than signed, cut off",
     [](Release& r) {
       r.newest().stall_after_bytes = r.newest().bytes.size() + 1000;
       r.newest().bytes += testing::incompressible_bytes("excess", 1 << 20);
       r.newest().framing = BodyFraming::Chunked;
     },
     Stage::Download, "Archive is larger than its signature says: {url}"},
};

std::string case_name(const ::testing::TestParamInfo<SignedCase>& case_info) {
  std::string name = case_info.param.name;
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedRunTest, ::testing::ValuesIn(kSignedCases), case_name);

// Without release keys nothing changes: no signature file is asked for, none
// is needed, no trust file appears, and "latest" may go back.
TEST_F(SignedUpdateTest, UnsignedRunAsksForNoSignature) {
  options_.trusted_keys.clear();
  release_.index_signers.clear();
  release_.set_index(index_listing({"1.1.0"}));
  publish();

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.1.0");
  EXPECT_EQ(signature_requests(), 0);
  EXPECT_EQ(server_.request_count("/index.json"), 1);
  EXPECT_FALSE(fs::exists(trust_path_));
}

// The counter is recorded only when it grows; a failure to record it is a
// warning, and the older counter stays in force.
TEST_F(SignedUpdateTest, TrustFileKeepsTheHighestCounterAcrossRuns) {
  publish();
  ASSERT_TRUE(run());
  EXPECT_EQ(trust_text(), R"({"indexCounter": 7})");

  release_.index_statement.counter = 8;
  publish();
  ASSERT_TRUE(run());
  EXPECT_EQ(trust_text(), R"({"indexCounter": 8})");

  // The same counter again: accepted, and nothing is written.
  env_.refuse_trust_file_writes();
  publish();
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(std::ranges::count_if(log(), [](const std::string& line) { return line.starts_with("WARN Could not"); }), 0)
      << describe_messages(log());

  release_.index_statement.counter = 9;
  publish();
  outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::vector<std::string> messages = log();
  EXPECT_NE(std::ranges::find(messages,
                              "WARN Could not record the package index counter: " + testing::os_error(EROFS).text()),
            messages.end())
      << describe_messages(messages);
  EXPECT_EQ(trust_text(), R"({"indexCounter": 8})");
}

TEST_F(SignedUpdateTest, BrokenTrustFileCountsAsZeroAndIsRewritten) {
  release_.trust_file = "{\"indexCounter\": 12";
  publish();

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::vector<std::string> messages = log();
  ASSERT_GT(messages.size(), kIdentity.size());
  EXPECT_EQ(messages[kIdentity.size()], "WARN Trust file " + trust_path_.string() +
                                            " is broken, counting from index counter 0: EOF while parsing an object "
                                            "at line 1 column 19");
  EXPECT_EQ(trust_text(), R"({"indexCounter": 7})");
  EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), kNewest);
}

}  // namespace
}  // namespace orvel
