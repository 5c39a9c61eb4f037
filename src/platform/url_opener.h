#pragma once
// Hands a URL to the desktop's default handler for its scheme.
#include <string>

namespace tov::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the URL is not one or no handler could be started.
  virtual bool open_url(const std::string& url) = 0;
};

}  // namespace tov::platform
