#include "shell/context.h"

#include <fmt/format.h>

#include "lib/app_handle.h"

namespace hv::shell {

std::string content_security_policy() {
  // connect-src: the bridge talks through WebKit's script message handlers, which no policy
  // governs, so nothing beyond the page's own origin and the inert `ipc:` scheme is opened.
  // No plain-HTTP loopback origin is listed: nothing of ours listens there, and listing one
  // would let a page reach whatever else does.
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; "
         "font-src 'self' data:; "
         "connect-src 'self' ipc:; "
         "object-src 'none'; "
         "base-uri 'self'; "
         "form-action 'none'; "
         "frame-ancestors 'none'";
}

Expected<AppContext, std::string> build_context() {
  AppContext ctx;
  ctx.version = HALVARAN_VERSION;
  ctx.identifier = std::string(kAppIdentifier);
  ctx.content_security_policy = content_security_policy();
  ctx.assets = asset_table();
  for (std::size_t i = 1; i < ctx.assets.size(); ++i)
    if (!(std::string_view(ctx.assets[i - 1].path) < std::string_view(ctx.assets[i].path)))
      return unexpected(fmt::format("asset table is not sorted at `{}`", ctx.assets[i].path));
  if (!find_asset(ctx.assets, ctx.main_window.url))
    return unexpected(fmt::format("the web UI has no `{}`", ctx.main_window.url));
  return ctx;
}

}  // namespace hv::shell
