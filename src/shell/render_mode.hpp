#pragma once
// Whether the window's web page is drawn through a GPU. Without a GPU the
// GL that WebKit composites its layers with is a software rasteriser, and
// compositing every redraw on the CPU costs more than painting the page
// straight into the window.
#include <webkit2/webkit2.h>

#include <string>

namespace sx::shell {

// True when `dri_dir` holds a GPU render node (renderD*), the device a GL
// driver draws through; false when there is none or the folder is missing.
bool has_gpu_render_node(const std::string& dri_dir = "/dev/dri");

// Sets how `view` paints from whether there is a GPU: without one, straight
// into the window, with an input method that leaves the view's drawing area
// as it is (input_method.hpp); with one, WebKit's own choice.
void choose_paint_mode(WebKitWebView* view, bool gpu);

}  // namespace sx::shell
