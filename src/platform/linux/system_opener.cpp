/*
 * Opens a URL with GIO's default handler for its scheme and writes a line to stderr when that
 * fails. The opener first rejects strings GLib does not parse as a URI.
 */
#include "platform/linux/system_opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include "base/fs.h"

namespace tov::platform {

bool launch_default_for_uri(const std::string& url) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (!ok) {
    std::string line = "The link could not be opened outside: " +
                       std::string(error && error->message ? error->message : "no handler answered") + "\n";
    (void)write_all(STDERR_FILENO, line);
  }
  if (error) g_error_free(error);
  return ok;
}

namespace {

class SystemUrlOpener : public UrlOpener {
 public:
  // Returns false without launching anything, so nothing is written to stderr for a malformed URL.
  bool open_url(const std::string& url) override {
    // Only a whole absolute URL is one.
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
    return launch_default_for_uri(url);
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_system_url_opener() { return std::make_unique<SystemUrlOpener>(); }

}  // namespace tov::platform
