#include "platform/linux/system_opener.h"

#include <gio/gio.h>

namespace tov::platform {

bool launch_default_for_uri(const std::string& url) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

}  // namespace tov::platform
