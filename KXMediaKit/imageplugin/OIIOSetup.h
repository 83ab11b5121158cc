#pragma once

namespace KXMediaKit {

/// Sets the image library's process-wide options once: no falling back to every other reader
/// when the chosen one fails. Any thread.
void prepareImageIO();

} // namespace KXMediaKit
