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

}  // namespace tov::platform
