#pragma once

#include <KXMediaKit/Export.h>

#include <KXBase/URL.h>

#include <optional>
#include <string>
#include <string_view>

namespace KXMediaKit {

/// The application's own directory for data it keeps across runs:
/// `$XDG_DATA_HOME/<application name>` when XDG_DATA_HOME is absolute, else
/// `$HOME/.local/share/<application name>` when HOME is absolute, else the same below the home
/// directory of the user's password entry. Created with mode 0700 (missing parents too) when
/// missing; a failure to create it is logged, and the URL still returned. Nothing when no home
/// directory can be found at all. Any thread.
KXMEDIAKIT_EXPORT std::optional<KXBase::URL> supportDirectory();

/// A new, unused location for a temporary item: `$TMPDIR` when it is absolute, else `/tmp`,
/// joined with a new upper-case UUID. Nothing is created. Any thread.
KXMEDIAKIT_EXPORT KXBase::URL tempURL();

/// The name supportDirectory() uses: the one set with setApplicationName(), else the program's
/// name. Any thread.
KXMEDIAKIT_EXPORT std::string applicationName();

/// Sets the application's name; refused (false, name unchanged) unless it is one path
/// component: not empty, not "." or "..", no "/" and no NUL. Any thread.
KXMEDIAKIT_EXPORT bool setApplicationName(std::string_view name);

} // namespace KXMediaKit
