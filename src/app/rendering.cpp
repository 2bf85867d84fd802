/*
 * Looks for a render node that this process can read and write, and switches the web view to CPU
 * drawing through the environment when there is none.
 */
#include "app/rendering.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kalvoro::main {

bool lacks_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the loop, which counts as no node.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

void draw_on_the_cpu_without_a_gpu() {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  if (lacks_render_node()) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace kalvoro::main
