#include "presentation/addin_seams.h"

#include <chrono>
#include <thread>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::presentation {

BoundPresentation bound_presentation_of(const HostValue& app) {
  try {
    HostValue window = app["ActiveWindow"];
    HostValue pres = window["Presentation"];
    pres["Name"];
    return {app, pres, window};
  } catch (const HostCallError&) {
  }
  try {
    HostValue pres = app["ActivePresentation"];
    pres["Name"];
    return {app, pres, std::nullopt};
  } catch (const HostCallError&) {
  }
  throw NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres");
}

int install(PptBridge& ppt, wps_bridge::Bridge& bridge, Folders& folders, office::ComWorker& worker, const SeamInputs& in) {
  auto logger = log::get("mwk.ppt_bridge");
  std::filesystem::path root = folders.system_temp();
  if (in.platform == Platform::mac) {
    root = mac_temp_root(in.home);
    std::filesystem::create_directories(root);
    folders.set_temp_root(root);
  }
  ppt.seams().get_wpp = [&bridge] { return bridge.application("powerpoint"); };
  ppt.seams().bound_presentation = [&bridge] { return bound_presentation_of(bridge.application("powerpoint")); };
  ppt.seams().foreground_is_presentation = [] { return false; };

  double delay = in.stale_cleanup_delay;
  bridge.on_attach("powerpoint", [&ppt, &folders, &worker, root, delay] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    try {
      auto own = folders.temp_dir();
      worker.call("close_stale_packages", [&ppt, root, own] { return ppt.close_stale_packages(root, own); });
    } catch (const std::exception& e) {
      log::get("mwk.ppt_bridge")->debug("关闭上次留下的临时演示失败：{}", e.what());
    }
  });
  worker.register_reset("presentation", [&ppt] { ppt.abandon_cache(); });

  double scale = in.backing_scale > 0 ? in.backing_scale : 1.0;
  int width = export_width_for_scale(SLIDE_EXPORT_WIDTH, scale);
  logger->info("Mac PPT 接缝已替换（临时目录 {}，导图宽 {} × 屏幕倍率 {:.0f}）", folders.temp_dir().string(), width, scale);
  return width;
}

}  // namespace mwk::presentation
