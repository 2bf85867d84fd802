#pragma once
// How the window's web view draws on a machine without a GPU.
#include <filesystem>

namespace kalvoro::main {

// Whether `dri` (the kernel's direct-rendering folder) offers this process no render node it may
// open: no GPU, or none it is allowed to use.
bool lacks_render_node(const std::filesystem::path& dri = "/dev/dri");

// Without a render node the web view would draw through Mesa's software GL, whose rasterizer has
// crashed the web view's GPU worker on such machines (a virtual machine, an X server in memory),
// again at every reload: it draws on the CPU instead. A choice already made in the environment
// stands. Call before any thread starts (it sets the environment the web processes inherit).
void draw_on_the_cpu_without_a_gpu();

}  // namespace kalvoro::main
