#pragma once
// A temporary home root with the voice-history layout, for tests on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "voice/history/history_io.h"
#include "voice/voice_test_util.h"

namespace tov::voice::testing {

class HistoryHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path();
    history = home / "voice-history";
    ASSERT_TRUE(ensure_history_layout(history));
  }
  std::filesystem::path doc(std::string_view id) const { return capture_document_path(history, id); }
  std::filesystem::path wav(std::string_view id) const { return capture_asset_path(history, id); }

  TempDir dir;
  std::filesystem::path home, history;
};

}  // namespace tov::voice::testing
