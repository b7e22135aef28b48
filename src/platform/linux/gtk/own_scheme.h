#pragma once
// The program's own pages: the handler of kOwnScheme that serves them from the program's assets
// with their content security policy.
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/web_shell.h"

namespace bv::platform::gtk {

// Serves kOwnScheme in `context` from `assets`, each page with the policy `csp` (none when
// empty), and marks the scheme secure. The context may outlive the shell by a little (WebKit drops
// it when its last view goes): once `alive` is false, requests fail instead.
void register_own_scheme(WebKitWebContext* context, std::shared_ptr<std::atomic<bool>> alive,
                         AssetProvider assets, std::string csp);

}  // namespace bv::platform::gtk
