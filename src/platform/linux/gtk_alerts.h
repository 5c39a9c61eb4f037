#pragma once
// The alert layer on GTK: a modal message dialog over the app's visible
// window, answered through the dialog's response signal.
#include <memory>

#include "platform/alerts.h"

namespace tov::platform {

std::unique_ptr<Alerts> make_gtk_alerts();

}  // namespace tov::platform
