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
  std::string id;  // a stable identifier of the icon
  // A folder laid out as an icon theme (hicolor/<size>/apps/<icon_name>.png, and
  // hicolor/scalable/apps/<icon_name>.svg), where the status area finds the icon at any size.
  std::string icon_theme_dir;
  std::string icon_name;
  std::string tooltip;
  // The icon's text for screen readers.
  std::string description;
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& id)> on_menu;  // main thread
  // The item that a click on the icon itself stands for (when the host offers such a click).
  std::string activate_id;
  // The desktop's status area came (true) or went (false) since the icon was built. Main thread.
  std::function<void(bool present)> on_status_area;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Whether the desktop has a status area that shows the icon. Without one the icon is nowhere
  // to be seen, and a hidden window could not be brought back from it. Main thread.
  [[nodiscard]] virtual bool status_area_present() const = 0;
};

// Builds the icon; it stays until the returned object is destroyed. Main thread.
Result<std::unique_ptr<Tray>> build_tray(TraySpec spec);

}  // namespace bv::platform
