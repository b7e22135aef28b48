#pragma once
// The program's icon in the desktop's status area, with a small menu.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace bv::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;         // a stable identifier of the icon
  std::string icon_path;  // PNG file
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& id)> on_menu;  // main thread
  // The item that a click on the icon itself stands for (when the host offers such a click).
  std::string activate_id;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Builds the icon; it stays until the returned object is destroyed. Main thread.
Result<std::unique_ptr<Tray>> build_tray(TraySpec spec);

}  // namespace bv::platform
