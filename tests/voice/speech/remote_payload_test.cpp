// The remote route end to end: the example payload server transcribes the
// posted recording with the PocketSphinx command-line tool.
#include <gtest/gtest.h>

#include <csignal>

#include "voice/speech/remote_client.h"
#include "voice/speech/speech_fixtures.h"

namespace tov::voice {
namespace {

// Needs node, the PocketSphinx tool and sox on this machine. The server reports its port through
// the file named by the environment variable.
TEST(RemotePayload, ExamplePayloadTranscribesThePostedRecording) {
  tov::test::TempDir dir;
  auto ready = dir / "ready";
  tov::test::RunOptions o;
  o.env["TOVALMERE_DESKTOP_READY_FILE"] = ready.string();
  tov::test::Spawned server({"node", std::string(TOVALMERE_SOURCE_DIR) + "/examples/payload/launch-server.mjs"}, o);
  ASSERT_TRUE(tov::test::wait_until([&] { return std::filesystem::exists(ready); }));
  std::string port = tov::test::read_text(ready);
  // Drops the final character written after the port number.
  port.pop_back();
  std::string base = "http://127.0.0.1:" + port + "/";

  const std::string spoken = "the weather is nice today";
  auto wav = testing::spoken_wav(dir.path(), "s", spoken);
  // The limits argument is left out, so the client's default limits apply.
  auto text = transcribe_remotely({base, "example-local", "pocketsphinx", "automatic", wav},
                                  std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(text) << static_cast<int>(text.error());
  EXPECT_TRUE(testing::heard(spoken, *text));

  // Silence has no words: the server's empty-transcript reply.
  auto quiet = dir / "quiet.wav";
  // sox's null input ("-n") trimmed to one second gives a silent 16 kHz, mono, 16-bit WAV.
  ASSERT_EQ(tov::test::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", quiet.string(), "trim", "0",
                                    "1"})
                .exit_code,
            0);
  auto none = transcribe_remotely({base, "example-local", "pocketsphinx", "automatic", quiet},
                                  std::make_shared<std::atomic<bool>>(false));
  // The server's reply for no words must come back as EmptyTranscript, not as an empty string.
  EXPECT_EQ(none, std::unexpected(RemoteFailure::EmptyTranscript));
  server.stop(SIGTERM);
}

}  // namespace
}  // namespace tov::voice
