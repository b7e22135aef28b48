/*
 * Turns the exception being handled into task error text by rethrowing it inside a local try
 * block.
 */
#include "runtime/task.h"

#include <exception>
#include <stdexcept>

namespace bv::runtime::detail {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

}  // namespace bv::runtime::detail
