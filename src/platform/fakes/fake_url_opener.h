#pragma once
// An in-process URL opener for tests: records every URL, answers as told.
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace tov::platform {

class FakeUrlOpener : public UrlOpener {
 public:
  bool succeed = true;
  std::vector<std::string> opened;

  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return succeed;
  }
};

}  // namespace tov::platform
