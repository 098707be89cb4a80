/*
 * Tests the archive download against a fake environment and an in-process HTTPS server. FaultEnv
 * records console output, fails chosen calls and sets the reported free space. HttpsTestServer
 * serves scripted responses that can stall, be cut off or use chunked framing. The fixture builds
 * a client that trusts the test authority, clears proxy variables and requests one fixed module
 * archive. Each test checks the files left in the cache, the exact error texts and the status
 * lines parsed back from the console.
 */
#include "archives/download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BodyFraming;
using testing::describe_tree;
using testing::EnvCall;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::read_test_file;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::write_test_file;

// The prefix that starts each status line, as ReportProgressTest expects it; status_lines splits
// the console output on it.
constexpr std::string_view kEraseLine = "\r\x1b[2K";

std::string bar(std::size_t filled) {
  // The expected bar for `filled` marks, padded with "_" to 50. Above 50 nothing is padded, which
  // matches a fraction over 1.
  return std::string(filled, '>') + std::string(filled < 50 ? 50 - filled : 0, '_');
}

// The status lines written to the console, without the erase sequence that
// starts each; a line that was ended keeps its "\n".
std::vector<std::string> status_lines(const std::string& console) {
  std::vector<std::string> lines;
  std::size_t at = console.find(kEraseLine);
  while (at != std::string::npos) {
    // The search starts past the current prefix, so each line runs to the next prefix, and the
    // last line runs to the end of the output.
    const std::size_t next = console.find(kEraseLine, at + kEraseLine.size());
    lines.push_back(
        console.substr(at + kEraseLine.size(), next == std::string::npos ? next : next - at - kEraseLine.size()));
    at = next;
  }
  return lines;
}

std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  // Cycles through 23 letters. 65,536 is not a multiple of 23, so a buffer written at the wrong
  // offset changes the file's content.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

TEST(ArchivePathTest, NamesTheArchiveAndItsPartialFileDirectlyInTheCache) {
  const Path dir = "/cache/.staging";
  const Path archive = archive_path(dir, "Orvel_Node", "win32_x64", "2.5.01");
  EXPECT_EQ(archive, dir / "Orvel_Node_win32_x64_2.5.01.zip");
  EXPECT_EQ(partial_download_path(archive), dir / "Orvel_Node_win32_x64_2.5.01.zip.downloading");
}

TEST(ReportProgressTest, PrintsTheExactStatusLine) {
  struct Case {
    double rate;
    double fraction;
    std::string printed;
  };
  // 0.5024 floors to 25 marks and 50 %. 0.019 gives 1 % but no mark, since 50 × 0.019 = 0.95. -0.5
  // gives 0 for both. 1.5 shows 75 marks and 150 % and ends the line, as 1.0 does.
  const Case cases[] = {
      {1234.5678, 0.5024, "Downloading 1234.57 KB/s:" + bar(25) + "(50%)"},
      {0.0, 0.0, "Downloading 0.00 KB/s:" + bar(0) + "(0%)"},
      {12.345, 0.999, "Downloading 12.35 KB/s:" + bar(49) + "(99%)"},
      {0.004, 0.019, "Downloading 0.00 KB/s:" + bar(0) + "(1%)"},
      {3.0, -0.5, "Downloading 3.00 KB/s:" + bar(0) + "(0%)"},
      {0.0, 1.0, "Downloading 0.00 KB/s:" + bar(50) + "(100%)\n"},
      {7.5, 1.5, "Downloading 7.50 KB/s:" + bar(75) + "(150%)\n"},
  };
  for (const Case& c : cases) {
    // A fresh FaultEnv for each case keeps console_out limited to that one line.
    FaultEnv fault_env;
    ScopedEnv scoped(fault_env);
    report_progress(c.rate, c.fraction);
    EXPECT_EQ(fault_env.console_out(), std::string(kEraseLine) + c.printed);
  }
}

TEST(CleanAbandonedDownloadsTest, DeletesOnlyPlainFilesWithTheExactSuffix) {
  TempDir dir;
  // Only a.zip.downloading and the bare ".zip.downloading" end with the exact suffix. The
  // upper-case name, plain .zip and .downloading files must stay.
  for (const char* name : {"a.zip.downloading", ".zip.downloading", "b.zip", "D.ZIP.DOWNLOADING", "x.downloading"}) {
    write_test_file(dir / name, "partial");
  }
  fs::create_directories(dir / "c.zip.downloading" / "inner");
  write_test_file(dir / "target.txt", "kept");
  // A directory and a symlink also carry the suffix, and both must survive the cleanup.
  fs::create_symlink("target.txt", dir / "e.zip.downloading");

  ASSERT_TRUE(clean_abandoned_downloads(dir.path()).has_value());
  EXPECT_EQ(describe_tree(dir.path()),
            "D.ZIP.DOWNLOADING=partial\n"
            "b.zip=partial\n"
            "c.zip.downloading/\n"
            "c.zip.downloading/inner/\n"
            "e.zip.downloading -> target.txt\n"
            "target.txt=kept\n"
            "x.downloading=partial\n");
}

TEST(CleanAbandonedDownloadsTest, MissingDirectoryIsSuccessOtherErrorsAreReturned) {
  TempDir dir;
  EXPECT_TRUE(clean_abandoned_downloads(dir / "missing").has_value());

  write_test_file(dir / "a.zip.downloading", "partial");
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  const Error denied = testing::os_error(EACCES);
  // Removing the one matching file fails, and that same error must come back from the cleanup.
  fault_env.fail_call(EnvCall::RemoveFile, denied);
  const Status cleaned = clean_abandoned_downloads(dir.path());
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error(), denied);

  fault_env.clear_faults();
  // A listing failure is returned the same way, before any file is looked at.
  fault_env.fail_call(EnvCall::ListDirectory, denied);
  const Status unlisted = clean_abandoned_downloads(dir.path());
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error(), denied);
}

// download_archive against the in-process server.

class DownloadArchiveTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPath = "/2.5.01/win32_x64/Orvel_Node.zip";

  DownloadArchiveTest() : scoped_(fault_env_) {
    // Unsets the proxy variables in the fake environment so that none of them applies to this
    // client.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      fault_env_.set_environment(name, std::nullopt);
    }
    write_test_file(dir_ / "ca.pem", testing::test_authority().certificate_pem());
  }

  // The read timeout is a parameter so the stall test can use a short one.
  SharedHttpsClient make_client(std::chrono::milliseconds read_timeout = std::chrono::milliseconds(30'000)) {
    HttpsClientSettings settings;
    settings.system_ca_file = dir_ / "ca.pem";
    settings.read_timeout = read_timeout;
    auto client = HttpsClient::create(settings);
    EXPECT_TRUE(client.has_value()) << client.error().text();
    // A failed creation is reported by the expectation and yields a null client.
    return client.value_or(nullptr);
  }

  // No max_bytes is set, so the free-space check uses the announced length and only the minimum
  // size bounds the body.
  DownloadRequest request(SharedHttpsClient client = nullptr) {
    return DownloadRequest{.client = client ? client : make_client(),
                           .module = "Orvel_Node",
                           .url = server_.url(kPath),
                           .version = "2.5.01",
                           .platform = "win32_x64",
                           .dir = cache(),
                           .min_archive_bytes = 1'048'576};
  }

  void serve(std::string body, BodyFraming framing = BodyFraming::ContentLength) {
    ScriptedResponse response;
    response.body = std::move(body);
    response.framing = framing;
    server_.respond(std::string(kPath), std::move(response));
  }

  // The cache lies two levels below a fresh temp directory, so download_archive has to create it
  // with its parents.
  Path cache() const { return dir_ / "root" / ".staging"; }
  Path archive() const { return cache() / "Orvel_Node_win32_x64_2.5.01.zip"; }
  Path partial() const { return cache() / "Orvel_Node_win32_x64_2.5.01.zip.downloading"; }

  TempDir dir_;
  FaultEnv fault_env_;
  ScopedEnv scoped_;
  HttpsTestServer server_;
};

TEST_F(DownloadArchiveTest, AnnouncedLengthShowsOneLinePerReadEndingAtOneHundredPercent) {
  const std::string body = pattern_body(3'000'000);
  serve(body);

  auto downloaded = download_archive(request());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  EXPECT_EQ(*downloaded, archive());
  EXPECT_EQ(read_test_file(archive()), body);
  EXPECT_FALSE(fs::exists(partial()));

  const auto lines = status_lines(fault_env_.console_out());
  // 3,000,000 bytes fill 45 buffers of 65,536 (2,949,120 bytes) and leave 50,880 for a short 46th
  // read, one line each. The last line reaches 100 %, so finish adds no closing line.
  ASSERT_EQ(lines.size(), 46u);
  const std::regex line_shape(R"(Downloading \d+\.\d\d KB/s:[>_]{50}\(\d+%\)\n?)");
  std::size_t first_half = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], line_shape)) << lines[i];
    if (first_half == 0 && lines[i].find(bar(25) + "(50%)") != std::string::npos) first_half = i + 1;
  }
  // Read 23 brings the total to 1,507,328 bytes, 0.5024 of the body, the first with 25 marks. Read
  // 22 gives 1,441,792, which is 48 %.
  EXPECT_EQ(first_half, 23u);
  EXPECT_TRUE(lines.back().ends_with(":" + bar(50) + "(100%)\n")) << lines.back();
  // Only the final line ends with a newline, so all earlier ones redraw the same console line.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_FALSE(lines[i].ends_with("\n")) << i;
}

// Writeback while the body arrives is only a hint: refused hints change
// nothing, and the body is still written whole and synced.
TEST_F(DownloadArchiveTest, RefusedWritebackHintsDoNotFailTheDownload) {
  class RefusingWriteback : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    Status start_writeback(FileHandle&, std::uint64_t, std::uint64_t) override {
      ++hints;
      return fail(testing::os_error(EIO));
    }
    int hints = 0;
  };
  RefusingWriteback refusing(fault_env_);
  ScopedEnv scoped(refusing);
  const std::string body = pattern_body(20'000'000);
  serve(body);

  auto downloaded = download_archive(request());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  EXPECT_EQ(read_test_file(archive()), body);
  // 20,000,000 bytes pass 8 MiB (8,388,608) twice, at 8,388,608 and 16,777,216. The remaining
  // 3,222,784 bytes stay under the threshold and get no hint.
  EXPECT_EQ(refusing.hints, 2);  // one per 8 MiB written
}

TEST_F(DownloadArchiveTest, WithoutAnnouncedLengthTheLastLineCloses) {
  const std::string body = pattern_body(200'000);
  serve(body, BodyFraming::Chunked);

  auto downloaded = download_archive([&] {
    DownloadRequest r = request();
    r.min_archive_bytes = 1;
    return r;
  }());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  EXPECT_EQ(read_test_file(archive()), body);

  // Three full reads and a short one, then the closing line.
  const auto lines = status_lines(fault_env_.console_out());
  // Chunked framing announces no length. The body gives three 65,536-byte reads (196,608 bytes)
  // and a short read of 3,392, each shown at 0 %, and then finish adds the closing line.
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(Downloading \d+\.\d\d KB/s:_{50}\(0%\))"))) << lines[i];
  }
  // finish passes a rate of 0.0 for the closing line, so it reads 0.00 KB/s.
  EXPECT_EQ(lines[4], "Downloading 0.00 KB/s:" + bar(50) + "(100%)\n");
}

TEST_F(DownloadArchiveTest, MinimumSizeIsInclusiveAndASmallerBodyLeavesNothing) {
  const std::string exact = pattern_body(1'048'576);
  serve(exact);
  // A body of exactly min_archive_bytes is accepted because only sizes below it are refused.
  auto accepted = download_archive(request());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(read_test_file(archive()), exact);

  // An older archive under the final name goes as well.
  serve(pattern_body(500'000));
  auto refused = download_archive(request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Orvel_Node | No module for version 2.5.01 on win32_x64");
  // The short body takes both its partial file and the earlier good archive with it, leaving the
  // cache empty.
  EXPECT_EQ(describe_tree(cache()), "");
}

TEST_F(DownloadArchiveTest, StalePartialIsRemovedBeforeTheRequestAndAnOldArchiveOnlyAtTheEnd) {
  write_test_file(partial(), "stale partial from an earlier attempt");
  write_test_file(archive(), "old archive that failed verification");
  ScriptedResponse not_found;
  not_found.status = 404;
  not_found.body = "not here";
  server_.respond(std::string(kPath), not_found);

  auto missing = download_archive(request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "HTTP status client error (404 Not Found) for url (" + server_.url(kPath) + ")");
  // The stale partial is removed before the request, so it is gone even though the request failed.
  // The old archive stays because only a finished download replaces it.
  EXPECT_EQ(describe_tree(cache()), "Orvel_Node_win32_x64_2.5.01.zip=old archive that failed verification\n");

  const std::string body = pattern_body(1'100'000);
  serve(body);
  // The stale partial is larger than the new body, so none of its tail may end up in the archive.
  write_test_file(partial(), std::string(2'000'000, 'z'));
  auto downloaded = download_archive(request());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  EXPECT_EQ(describe_tree(cache()), "Orvel_Node_win32_x64_2.5.01.zip=" + body + "\n");
}

TEST_F(DownloadArchiveTest, IncompleteBodyFailsAndKeepsTheOldArchive) {
  write_test_file(archive(), "old archive");
  const std::string body = pattern_body(1'500'000);
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::string error;
  };
  ScriptedResponse stalled;
  stalled.body = body;
  stalled.stall_after_bytes = 700'000;
  stalled.stall_for = std::chrono::seconds(30);  // cut short by the read limit (and the server's end)
  ScriptedResponse cut;
  cut.body = body;
  cut.cut_after_bytes = 700'000;
  ScriptedResponse cut_chunked = cut;
  cut_chunked.framing = BodyFraming::Chunked;

  // One client with a 300 ms read timeout is shared by all three cases, so the stall fails long
  // before the server's 30-second pause ends.
  const SharedHttpsClient client = make_client(std::chrono::milliseconds(300));
  const Case cases[] = {
      {"stall", stalled, "error decoding response body: operation timed out"},
      {"cut", cut, "error decoding response body: transfer closed with 800000 bytes remaining to read"},
      {"cut chunked", cut_chunked,
       "error decoding response body: transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    server_.respond(std::string(kPath), c.response);
    auto downloaded = download_archive(request(client));
    ASSERT_FALSE(downloaded.has_value()) << c.what;
    EXPECT_EQ(downloaded.error().text(), c.error);
    EXPECT_EQ(read_test_file(archive()), "old archive") << c.what;
    // The partial file stays for the next attempt or run to remove.
    EXPECT_TRUE(fs::exists(partial())) << c.what;
    // Only full 64 KiB reads are written before the failure: 10 of them, 655,360 bytes. The rest
    // is still buffered, so the file never exceeds what was sent.
    EXPECT_LE(fs::file_size(partial()), 700'000u) << c.what;
  }
}

TEST_F(DownloadArchiveTest, FileSystemErrorsEndTheDownloadUnchanged) {
  serve(pattern_body(1'100'000));
  const Error disk_full = testing::os_error(ENOSPC);
  const Error denied = testing::os_error(EACCES);
  struct Case {
    EnvCall call;
    Error error;
    std::string path_part;
  };
  // Each case fails one environment call, only on paths containing the fragment when one is given.
  // The download must return that same error and leave no archive.
  const Case cases[] = {
      {EnvCall::CreateDirectory, denied, ".staging"},
      {EnvCall::RemoveFile, denied, ".downloading"},
      {EnvCall::OpenFile, denied, ".downloading"},
      {EnvCall::Write, disk_full, ""},
      {EnvCall::Sync, disk_full, ""},
      {EnvCall::Rename, denied, ""},
  };
  for (const Case& c : cases) {
    // Faults are cleared first so that only this case's call fails.
    fault_env_.clear_faults();
    fault_env_.fail_call(c.call, c.error, c.path_part);
    auto downloaded = download_archive(request());
    ASSERT_FALSE(downloaded.has_value()) << int(c.call);
    EXPECT_EQ(downloaded.error(), c.error) << int(c.call) << ": " << downloaded.error().text();
    EXPECT_FALSE(fs::exists(archive())) << int(c.call);
  }
}

// The announced length must fit on the cache's volume before a byte is
// written; a figure the volume cannot give does not stop the download.
TEST_F(DownloadArchiveTest, AnAnnouncedLengthBeyondTheFreeSpaceIsRefusedBeforeWriting) {
  const std::string body = pattern_body(1'100'000);
  serve(body);
  // The error gives 2,148,576 bytes needed, the announced 1,100,000 plus 1,048,576, against
  // 2,000,000 free. The refusal comes before the partial file is created.
  fault_env_.set_free_space(2'000'000);

  auto refused = download_archive(request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Not enough free space to download Orvel_Node: 2148576 bytes needed, 2000000 free");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(archive()));

  // Exactly the needed amount is enough for the download to go ahead.
  fault_env_.set_free_space(2'148'576);
  EXPECT_TRUE(download_archive(request()).has_value());

  fault_env_.set_free_space(std::nullopt);
  // If free space cannot be read, the download is not stopped and completes with the whole body.
  fault_env_.fail_call(EnvCall::FreeSpace, testing::os_error(ENOSYS));
  auto unknown = download_archive(request());
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_EQ(read_test_file(archive()), body);
}

}  // namespace
}  // namespace orvel
