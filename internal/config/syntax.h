// The syntax check the reader runs over the whole text before it sets any
// field: one JSON value with optional white space around and between tokens.
#pragma once

#include <string_view>

#include "internal/common/result.h"

namespace drumo::config {

/// Succeeds when text is one well-formed JSON value; otherwise fails with the
/// text of the first fault met from left to right.
Status checkSyntax(std::string_view text);

}  // namespace drumo::config
