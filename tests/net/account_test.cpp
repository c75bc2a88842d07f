// The account client against a scripted HTTP server on 127.0.0.1: the proof, the session
// sign-in with its retries and refusals, the browser sign-in and its secret file, the handle
// change, revoking, and the pieces the lobby shares (URL authority, JSON fields and escaping).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/atomic_file.h"
#include "http_script.h"
#include "net/knet_account.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (at most 10 s) until the account has left the working state.
int settled_state() {
  const auto end = Clock::now() + std::chrono::seconds(10);
  // After the deadline the state is still the working one, so a stuck worker fails the caller's
  // comparison instead of hanging the test run.
  while (knet_account_state() == kAccountWorking && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return knet_account_state();
}

// Keeps only the permission bits. A file that does not exist gives 0, so it also fails a check for
// 0600.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The account is global to the process, so it is reset on both sides of each test. TearDown runs
// before the members are destroyed, which means the reset happens while the server and the folder
// still exist.
struct Account : testing::Test {
  corvael_test::TempDir dir;
  HttpScript server;
  std::string secret_file = dir.file("netplay_secret");
  void SetUp() override { knet_account_reset_for_tests(); }
  void TearDown() override { knet_account_reset_for_tests(); }
  void start_with(const std::string& line) {
    // An empty line writes no file, so a test can prepare its own secret file beforehand or start
    // with none.
    if (!line.empty()) corvael_test::write_file(secret_file, line);
    // The path has to be known before init, because init is what loads the saved credentials.
    knet_account_set_secret_path(secret_file.c_str());
    knet_account_init(server.url().c_str());
  }
};

TEST(AccountPieces, ProofBodiesAndFields) {
  // The same id-independent pair of secret and nonce is used by the session test below, where this
  // value must appear in the request body.
  EXPECT_EQ(knet_account_proof("s3cret", "n0nce"), "e6f38053e753f1b2ed9e4c17b1ad3ecd5b59929e0b60b774798e2f34f94bf202");
  // Quotes and backslashes get a backslash, while control characters are dropped and not encoded:
  // the byte 0x01 and the line break both vanish.
  EXPECT_EQ(knet_json_escape("a\"b\\c\x01\nd", 100), "a\\\"b\\\\cd");
  EXPECT_EQ(knet_json_escape("abc\"", 4), "abc");  // the pair would pass the limit
  // Blanks before the colon are accepted and escapes are decoded, so the result holds a real quote
  // and a real line break.
  EXPECT_EQ(knet_json_field("{\"nonce\" : \"n\\\"0\\nx\", \"other\":1}", "nonce", 127), "n\"0\nx");
  // A value that is not a string counts as absent, and one longer than the limit is cut to it, as
  // "abcdef" with a limit of 3 shows.
  EXPECT_EQ(knet_json_field("{\"nonce\":12}", "nonce", 127), "");
  EXPECT_EQ(knet_json_field("{\"nonce\":\"abcdef\"}", "nonce", 3), "abc");
  std::string host;
  uint16_t port;
  // An IPv6 host keeps its brackets, and the colons inside them are not taken for a port. A port
  // that is missing or does not fit, such as 99999, becomes 8765. The scheme is optional.
  struct {
    const char* url;
    const char* host;
    uint16_t port;
  } urls[] = {{"wss://h:9000/path", "h", 9000}, {"ws://[::1]:9000/x", "[::1]", 9000}, {"ws://[::1]/x", "[::1]", 8765},
              {"ws://lobby.example", "lobby.example", 8765}, {"ws://h:99999/", "h", 8765}, {"h:1", "h", 1}};
  for (const auto& u : urls) {
    EXPECT_TRUE(knet_split_authority(u.url, &host, &port)) << u.url;
    EXPECT_EQ(host, u.host) << u.url;
    EXPECT_EQ(port, u.port) << u.url;
  }
  EXPECT_FALSE(knet_split_authority("ws:///x", &host, &port));
  std::string id, secret;
  // The length is passed separately and counts the line ending: "p1 s1" is five characters, and
  // the carriage return and line feed make seven. Neither may end up in the secret.
  EXPECT_TRUE(knet_parse_secret_line("p1 s1\r\n", 7, &id, &secret));
  EXPECT_EQ(id, "p1");
  EXPECT_EQ(secret, "s1");
  EXPECT_FALSE(knet_parse_secret_line("p1s1\n", 5, &id, &secret));
  // The id still held "p1" from the call above, so this shows that a refused line clears the
  // outputs.
  EXPECT_EQ(id, "");
}

TEST_F(Account, SessionSignInSendsTheProofNotTheSecret) {
  server.answer("/auth/challenge", 200, "{\"nonce\":\"n0nce\"}");
  server.answer("/auth/session", 200, "{\"session\":\"tok\",\"handle\":\"Ann\",\"provider_username\":\"ann#1\"}");
  start_with("p1 s3cret\n");
  // The error output is captured because the secret must not show up there any more than in the
  // requests.
  testing::internal::CaptureStderr();
  knet_account_begin_session();
  EXPECT_EQ(settled_state(), kAccountSignedIn);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(knet_account_session(), "tok");
  EXPECT_EQ(knet_account_handle(), "Ann");
  EXPECT_EQ(knet_account_provider_user(), "ann#1");
  const auto reqs = server.requests();
  // One request fetches the nonce and one delivers the proof; the bodies below also fix the order
  // of the JSON fields.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "{\"player_id\":\"p1\"}");
  EXPECT_EQ(reqs[1].body,
            "{\"player_id\":\"p1\",\"nonce\":\"n0nce\",\"proof\":\"e6f38053e753f1b2ed9e4c17b1ad3ecd5b59929e0b60b774798e2f"
            "34f94bf202\"}");
  for (const auto& r : reqs) EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  knet_account_begin_session();  // once per process
  EXPECT_EQ(server.requests().size(), 2u);
}

// A server error says nothing about the credentials, so after three tries the sign-in fails but
// the file stays for the next start. Compare the 404 case further down, which deletes it.
TEST_F(Account, TransientFailuresRetryAndKeepTheFile) {
  server.answer("/auth/challenge", 500, "{}");
  start_with("p1 s1\n");
  knet_account_begin_session();
  EXPECT_EQ(settled_state(), kAccountFailed);
  EXPECT_EQ(knet_account_error(), "Could not reach the sign-in server. Your sign-in is saved; this will retry next time.");
  const auto t = server.times();
  ASSERT_EQ(t.size(), 3u);
  // Only lower bounds are checked on the growing pauses, so a busy machine that adds delay cannot
  // fail the test.
  EXPECT_GE(t[1] - t[0], std::chrono::milliseconds(240));
  EXPECT_GE(t[2] - t[1], std::chrono::milliseconds(740));
  EXPECT_TRUE(std::filesystem::exists(secret_file));
}

// A match or a menu ends the program with std::exit while a sign-in may still be retrying: the
// worker is stopped and joined on the way out instead of aborting the process.
TEST_F(Account, TheProgramEndsCleanlyWhileASignInRetries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs the scripted server too
  server.answer("/auth/challenge", 500, "{}");
  start_with("p1 s1\n");
  // The statement runs in a child process. It waits for the first request, so the exit happens
  // with a retry pending; code 7 tells that outcome apart from 1, where no request arrived, and
  // from an abort, which is no normal exit at all.
  EXPECT_EXIT(
      {
        knet_account_begin_session();
        for (int i = 0; i < 5000 && server.requests().empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int code = server.requests().empty() ? 1 : 7;  // the worker now waits before its second try
        std::error_code ec;  // the child's own fixture is never destroyed: its folder goes here
        std::filesystem::remove_all(dir.path(), ec);
        std::exit(code);
      },
      testing::ExitedWithCode(7), "");
}

// A 404 to the challenge is final: there is one request and no retry, the secret file is deleted,
// and the account ends signed out and not failed.
TEST_F(Account, RefusedCredentialsAreForgotten) {
  server.answer("/auth/challenge", 404, "{}");
  start_with("p1 s1\n");
  knet_account_begin_session();
  EXPECT_EQ(settled_state(), kAccountSignedOut);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(secret_file));
}

TEST_F(Account, SecretFileRules) {
  // A file others can read is made owner-only on load, with a warning naming it.
  corvael_test::write_file(secret_file, "p1 s1\r\n");
  // Opens the file to group and others on purpose; loading must bring it back to 0600.
  chmod(secret_file.c_str(), 0644);
  testing::internal::CaptureStderr();
  // The empty argument keeps the file prepared above and just loads it.
  start_with("");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mode_of(secret_file), 0600u);
  EXPECT_NE(err.find(secret_file), std::string::npos) << err;
  EXPECT_EQ(knet_account_player_id(), "p1");
  knet_account_reset_for_tests();
  // A line without a blank starts no sign-in.
  corvael_test::write_file(secret_file, "p1s1\n");
  start_with("");
  // With no usable id and secret the call changes nothing: the state stays signed out and the
  // server sees no request.
  knet_account_begin_session();
  EXPECT_EQ(knet_account_state(), kAccountSignedOut);
  EXPECT_TRUE(server.requests().empty());
  knet_account_reset_for_tests();
  // Without a path nothing is read: no fallback to the current folder.
  knet_account_init(server.url().c_str());
  knet_account_begin_session();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Account, BrowserSignInWritesTheSecretOwnerOnly) {
  // A recording opener first on PATH.
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  // Stands in for the desktop's opener and stores its first argument, so the address handed to the
  // browser can be compared later.
  corvael_test::write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > \"" + dir.file("opened") + "\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH holds nothing but this folder, so no real browser can be started. The script still runs
  // because it names its shell by full path.
  setenv("PATH", bin.c_str(), 1);
  // Answers for one path are used in order. The first sign-in meets the 503 and fails; the second
  // gets an address and a code, is told once by 202 to keep polling, and then receives the
  // session.
  server.answer("/auth/browser/start", 503, "{}");
  server.answer("/auth/browser/start", 200, "{\"url\":\"http://127.0.0.1/signin?c=1\",\"code\":\"c1\"}");
  server.answer("/auth/browser/poll", 202, "{}");
  server.answer("/auth/browser/poll", 200,
                "{\"session\":\"tok\",\"handle\":\"H\",\"player_id\":\"p1\",\"netplay_secret\":\"s1\"}");
  start_with("");
  testing::internal::CaptureStderr();
  // Zero only means that the attempt was started. The outcome arrives through the state, hence the
  // wait after each call.
  EXPECT_EQ(knet_account_begin_browser_signin(), 0);
  EXPECT_EQ(settled_state(), kAccountFailed);
  EXPECT_EQ(knet_account_error(), "This lobby server does not offer browser sign-in.");
  EXPECT_EQ(knet_account_browser_offered(), 0);
  EXPECT_EQ(knet_account_begin_browser_signin(), 0);
  EXPECT_EQ(settled_state(), kAccountSignedIn);
  const std::string err = testing::internal::GetCapturedStderr();
  setenv("PATH", old_path.c_str(), 1);
  // The 503 had marked browser sign-in as not offered; a later start that works has to turn the
  // offer back on.
  EXPECT_EQ(knet_account_browser_offered(), 1);
  EXPECT_EQ(corvael_test::read_text(dir.file("opened")), "http://127.0.0.1/signin?c=1\n");
  EXPECT_EQ(corvael_test::read_text(secret_file), "p1 s1\n");
  EXPECT_EQ(mode_of(secret_file), 0600u);
  EXPECT_EQ(knet_account_session(), "tok");
  // In the poll answer the secret is followed by a quote, so this text would appear if that answer
  // were printed.
  EXPECT_EQ(err.find("s1\""), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))  // no temporary left behind
    EXPECT_EQ(e.path().filename().string().find(kTemporaryPrefix), std::string::npos);

  // Revoking forgets everything and deletes the file.
  server.answer("/auth/challenge", 200, "{\"nonce\":\"n\"}");
  server.answer("/auth/secret/revoke", 200, "{}");
  EXPECT_EQ(knet_account_revoke(), 0);
  knet_account_shutdown();
  EXPECT_EQ(knet_account_state(), kAccountSignedOut);
  EXPECT_FALSE(std::filesystem::exists(secret_file));
  EXPECT_EQ(knet_account_session(), "");
}

// A sign-in killed while it writes the secret leaves only its owner-only temporary beside the
// file, and the program's next start in that data folder removes it: no copy of the secret stays.
TEST(AccountSecretFile, AWriteKilledMidwayLeavesNoFileAfterTheNextStart) {
  corvael_test::TempDir dir;
  const std::string secret_file = dir.file("netplay_secret"), bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  corvael_test::write_file(bin + "/xdg-open", "#!/bin/sh\nexit 0\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  // This test does without the fixture, so the parent has no scripted server running when it
  // forks; a fork copies only the calling thread.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has the scripted server and the account thread of its own; the write dies
    // once the secret is in the temporary, before the rename.
    setenv("PATH", bin.c_str(), 1);
    HttpScript server;
    server.answer("/auth/browser/start", 200, "{\"url\":\"http://127.0.0.1/signin?c=1\",\"code\":\"c1\"}");
    server.answer("/auth/browser/poll", 200,
                  "{\"session\":\"tok\",\"handle\":\"H\",\"player_id\":\"p1\",\"netplay_secret\":\"kill-me-secret\"}");
    knet_account_reset_for_tests();
    knet_account_set_secret_path(secret_file.c_str());
    knet_account_init(server.url().c_str());
    // The hook is called when the temporary is complete but not yet renamed. SIGKILL cannot be
    // caught, so no cleanup code gets to run.
    atomic_write_before_rename = [](const char*) { raise(SIGKILL); };
    knet_account_begin_browser_signin();
    // The child is expected to die during this wait, while the account thread saves the secret.
    settled_state();
    // Reached only if the hook never fired, and the parent's signal check then fails. Leaving with
    // _exit skips the destructors, which would otherwise delete the folder the parent still needs.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Searches by content and not by name, so a copy of the secret would be found under whatever
  // name it was left in this folder.
  auto holding_the_secret = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.is_regular_file() && corvael_test::read_text(e.path().string()).find("kill-me-secret") != std::string::npos)
        found.push_back(e.path().string());
    return found;
  };
  const std::vector<std::string> left = holding_the_secret();
  ASSERT_EQ(left.size(), 1u);
  // A search with rfind at position 0 is a prefix test. The name carries the writer's process id,
  // here the child's, followed by a part the test leaves open.
  EXPECT_EQ(std::filesystem::path(left[0]).filename().string().rfind(".corvael-tmp.netplay_secret." + std::to_string(pid) + ".", 0), 0u)
      << left[0];
  EXPECT_EQ(mode_of(left[0]), 0600u) << "owner-only from its creation";
  EXPECT_FALSE(std::filesystem::exists(secret_file));

  // The next start of the program, whose data folder this is.
  const std::string program = dir.file("corvael");
  // The program is started through a link inside the temporary folder, so that this folder and not
  // the build folder is the one it cleans.
  std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", program);
  const std::string executing = "corvael runtime: executing from PC=0xBFC00000\n";
  const corvael_test::ChildRun r = corvael_test::run_program(
      program, {"--headless", "--bios", corvael_test::build_dir() + "/bios/corvael-boot.bin"}, executing);
  // Shows that the program really got as far as executing; without this, a start that failed early
  // could be mistaken for a missing cleanup.
  ASSERT_NE(r.output.find(executing), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("corvael: removed " + left[0]), std::string::npos) << r.output;
  EXPECT_EQ(holding_the_secret(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(secret_file));
}

TEST_F(Account, TheOfferQuestionIsAskedOncePerServer) {
  // 404: a service that predates the question keeps sign-in offered.
  for (const auto& [status, offered] : {std::pair{503, 0}, std::pair{200, 1}, std::pair{404, 1}}) {
    knet_account_reset_for_tests();
    // Each status gets a new server and a reset account, so an answer remembered from the previous
    // round cannot decide this one.
    HttpScript one;
    one.answer("/auth/offer", status, "{}");
    knet_account_init(one.url().c_str());
    knet_account_probe_offer();
    // The question is no sign-in attempt, so even a 503 leaves the account signed out and not
    // failed.
    EXPECT_EQ(settled_state(), kAccountSignedOut) << status;
    EXPECT_EQ(knet_account_browser_offered(), offered) << status;
    // Asking again must be answered from memory; the count below stays at one request.
    knet_account_probe_offer();
    knet_account_shutdown();
    EXPECT_EQ(one.requests().size(), 1u) << status;
  }
}

// Both polls end with the same 403. The error field alone picks the message: "expired" has its own
// text, and "denied" gets the general one.
TEST_F(Account, PollEndings) {
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  corvael_test::write_file(bin + "/xdg-open", "#!/bin/sh\nexit 0\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  server.answer("/auth/browser/start", 200, "{\"url\":\"https://127.0.0.1/s\",\"code\":\"c\"}");
  // The secret is planted in a refused answer to prove that the log line carries the status but
  // not the body.
  server.answer("/auth/browser/poll", 403, "{\"error\":\"expired\",\"netplay_secret\":\"zzsecret\"}");
  server.answer("/auth/browser/poll", 403, "{\"error\":\"denied\"}");
  start_with("");
  testing::internal::CaptureStderr();
  knet_account_begin_browser_signin();
  EXPECT_EQ(settled_state(), kAccountFailed);
  EXPECT_EQ(knet_account_error(), "That sign-in expired before it finished. Press Retry to start a new one.");
  // A failed attempt does not block the next one; this call begins again and uses up the second
  // poll answer.
  knet_account_begin_browser_signin();
  EXPECT_EQ(settled_state(), kAccountFailed);
  EXPECT_EQ(knet_account_error(), "Browser sign-in did not complete. Press Retry.");
  const std::string err = testing::internal::GetCapturedStderr();
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_NE(err.find("knet_account: poll ended with HTTP 403"), std::string::npos) << err;
  EXPECT_EQ(err.find("zzsecret"), std::string::npos) << err;  // the answer itself is never printed
}

TEST_F(Account, HandleChange) {
  start_with("");
  // Without saved credentials the change is refused with -1 and a message asking for a sign-in.
  EXPECT_EQ(knet_account_change_handle("New"), -1);
  EXPECT_EQ(knet_account_error(), "Sign in before changing your name.");
  EXPECT_EQ(knet_account_change_handle(""), -1);
  knet_account_reset_for_tests();
  // The nonce arrives with an escaped quote. It has to be decoded for use and escaped again in the
  // next request, or that request would be broken JSON.
  server.answer("/auth/challenge", 200, "{\"nonce\":\"n\\\"1\"}");
  server.answer("/auth/handle", 200, "{\"handle\":\"New\"}");
  server.answer("/auth/handle", 409, "{}");
  start_with("p1 s1\n");
  // The requested name and the server's answer differ on purpose: the handle kept afterwards is
  // the "New" that the server returned, not the text that was sent.
  EXPECT_EQ(knet_account_change_handle("New\"x"), 0);
  EXPECT_EQ(knet_account_handle(), "New");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("\"nonce\":\"n\\\"1\""), std::string::npos) << reqs[1].body;  // escaped again
  EXPECT_NE(reqs[1].body.find("\"handle\":\"New\\\"x\"}"), std::string::npos) << reqs[1].body;
  // The second scripted answer, 409, is reported as a name that cannot be used.
  EXPECT_EQ(knet_account_change_handle("Taken"), -1);
  EXPECT_EQ(knet_account_error(), "That name can't be used. Please pick another one.");
  EXPECT_EQ(knet_account_state(), kAccountSignedOut);  // a handle change leaves the state alone
}

TEST_F(Account, PlainHttpBeyondPrivateNetworksWarnsOnce) {
  knet_account_set_secret_path(secret_file.c_str());
  testing::internal::CaptureStderr();
  // Loopback and a private address may use plain HTTP without a warning.
  knet_account_init("ws://127.0.0.1:9/");
  knet_account_init("ws://192.168.1.9:9/");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("not encrypted"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  knet_account_init("ws://lobby.example:9/");
  // Another public host, but the warning has already been given for the first one, so this address
  // must not appear in the output.
  knet_account_init("ws://203.0.113.5:9/");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("lobby.example:9 is reached over plain HTTP"), std::string::npos) << err;
  EXPECT_EQ(err.find("203.0.113.5"), std::string::npos) << err;
}

}  // namespace
