// Asks once whether to install the equation and Chinese fonts that WPS ships but the system lacks,
// so equations look as they do on Windows. The service decides whether there is anything to ask.
import { api } from "./api.js";
import { UI } from "./ui.js";

export async function offerMathFonts() {
  try {
    const status = await api.get("/api/mac/fonts");
    if (!status.should_ask) return;
    const answer = await UI.ask({
      title: "让公式显示得和 Windows 一样？",
      text: "WPS 自带了公式字体和宋体，但系统还没有装上。装上以后，WPS 里的公式、汉字就和 Windows 上一个样。WPS 重新打开一次后生效。",
      buttons: [{ value: "no", label: "不用" }, { value: "yes", label: "好", primary: true }],
    });
    if (!answer) return;  // closed without an answer: asked again next time
    const yes = answer === "yes";
    await api.post("/api/mac/fonts", { action: yes ? "enable" : "decline" });
    if (yes) UI.toast("好了", { tone: "success", detail: "WPS 重新打开一次后生效" });
  } catch (error) {
    if (error?.message) UI.showError(error);
  }
}
