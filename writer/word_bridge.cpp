/*
 * Puts a formula into the writer document as a native equation and tries to leave the document as
 * it was when a step fails. insert_omml_into_active_word finds the window, opening a document when
 * none can be resolved, reads the selection and its font size, deletes any selected text, then
 * calls the insert_omml_into seam, which by default reaches insert_inline. insert_inline builds
 * the package, opens an undo record and runs insert_and_build_up, closing the record on every
 * path. After a failure that followed the deletion, undo_own_steps steps back until the document
 * length matches again. The cached application is shared under state_lock_.
 */
#include "writer/word_bridge.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "writer/com_step.h"
#include "writer/flat_opc.h"
#include "writer/read_back.h"

namespace mwk::writer {
namespace {

auto logger() { return log::get("mwk.word_bridge"); }

const char* const NOT_PARSED_MESSAGE = "WPS 没能把这段公式解析成原生公式";
const char* const NOT_PARSED_HINT = "换一种写法，或检查 LaTeX 是否有 WPS 不支持的命令";
const char* const BUILD_UP_IGNORED_HINT = "再插入一次；仍是这样的话，把 WPS 更新到最新版本，或复制 LaTeX 在 WPS 的公式编辑器里粘贴";

// Does nothing when no record was started; a failure to close is only logged, so it never replaces
// the insertion's own exception or result.
void end_undo_record(const std::optional<HostValue>& undo) {
  if (!undo) return;
  try {
    (*undo)["EndCustomRecord"]();
  } catch (const std::exception& e) {
    logger()->debug("结束撤销记录失败：{}", e.what());
  }
}

// Deletes what the document gained at `pos` since it was `length_before` long: the text a refused
// or degraded insertion left behind.
void take_back(const HostValue& doc, std::int64_t pos, std::int64_t length_before) {
  // Growth is read from Content.End and removed at `pos`: 100 long before and 107 after deletes
  // pos..pos+7. No growth deletes nothing, and errors are logged so the caller's exception stays
  // the one raised.
  try {
    auto grown = doc["Content"]["End"].as_int() - length_before;
    if (grown > 0) doc["Range"](pos, pos + grown)["Delete"]();
  } catch (const std::exception& e) {
    logger()->warn("撤回插入失败的内容失败：{}", e.what());
  }
}

// Reads the equation back after BuildUp: a program that ignored the call still holds it in its
// linear form (one run of text such as "a/b"). Only a formula with structures can tell the two
// forms apart. The range's WordOpenXML is the read the document view already relies on; a program
// that cannot give it (or gives no equation in it) leaves the check undone.
bool still_linear(const HostValue& equation_range, const MathShape& inserted, std::atomic<bool>& unread_noted) {
  // A formula without structures looks the same in both forms, so it is never rejected here.
  if (!inserted.first_structured) return false;
  std::string read_back;
  try {
    read_back = equation_range["WordOpenXML"].as_string();
  } catch (const std::exception& e) {
    // Only host call errors and wrong-form values mean "cannot read"; anything else propagates.
    // The exchange makes the notice appear once per bridge.
    if (!dynamic_cast<const HostCallError*>(&e) && !dynamic_cast<const WrongForm*>(&e)) throw;
    if (!unread_noted.exchange(true)) logger()->info("读不回公式的 WordOpenXML，不再核对公式是否排成了专业型：{}", e.what());
    return false;
  }
  const MathShape shape = math_shape(read_back);
  // With no equation in the read-back there is nothing to compare, so the check counts as passed.
  if (shape.equations == 0) {
    if (!unread_noted.exchange(true)) logger()->info("读回的 WordOpenXML 里没有公式，不再核对公式是否排成了专业型");
    return false;
  }
  return left_linear(inserted, shape);
}

Insertion insert_and_build_up(const HostValue& doc, std::int64_t pos, const std::string& package,
                              std::optional<double> size, std::atomic<bool>& unread_noted) {
  Insertion result;
  std::int64_t paragraphs = 0;
  std::int64_t length_before = 0;
  // Counts and length are taken before InsertXML so the comparisons below can tell what it did.
  com_step("读取文档", [&] {
    result.before = doc["OMaths"]["Count"].as_int();
    paragraphs = doc["Paragraphs"]["Count"].as_int();
    length_before = doc["Content"]["End"].as_int();
  });
  HostValue range = com_step("读取插入位置", [&] { return doc["Range"](pos, pos); });
  try {
    com_step("插入公式", [&] { range["InsertXML"](package); });
  } catch (...) {
    take_back(doc, pos, length_before);
    throw;
  }
  std::int64_t length_after = length_before;
  com_step("核对插入结果", [&] {
    result.after = doc["OMaths"]["Count"].as_int();
    length_after = doc["Content"]["End"].as_int();
  });
  // No new equation: an unchanged length means nothing was inserted (NotReady, nothing to undo); a
  // longer document means plain text went in, which is deleted before BadInput.
  if (result.after <= result.before) {
    if (length_after == length_before) {
      logger()->warn("InsertXML 没有报错，但文档没有任何变化（位置 {}）", pos);
      throw NotReady("WPS 文字没有插入任何内容", "在 WPS 文字里点一下要插入的位置，再插入一次", "insert_ignored");
    }
    logger()->warn("InsertXML 插进去的不是公式（多了 {} 个字符），已撤回", length_after - length_before);
    take_back(doc, pos, length_before);
    throw BadInput(NOT_PARSED_MESSAGE, NOT_PARSED_HINT);
  }

  auto doc_end = length_after;
  // The search window is capped at the document end: pos 10 with end 50 searches 10..50.
  HostValue found = com_step("找到新公式", [&] { return doc["Range"](pos, std::min(pos + EQUATION_SEARCH_SPAN, doc_end))["OMaths"]; });
  // When the equation cannot be found, BuildUp, paragraph merging and font setting are all skipped
  // and `end` comes from the insertion range.
  if (found["Count"].as_int() < 1) {
    logger()->warn("公式插进去了，但在插入点找不到它（位置 {}）", pos);
    result.end = range["End"].as_int();
    return result;
  }
  HostValue equation = found(1);
  try {
    // A formula left in linear form is not the editable equation the teacher asked for.
    com_step("把公式排成专业型", [&] { equation["BuildUp"](); });
  } catch (...) {
    take_back(doc, pos, length_before);
    throw;
  }
  HostValue equation_range = equation["Range"];
  if (still_linear(equation_range, math_shape(package), unread_noted)) {
    logger()->warn("BuildUp 没有报错，但公式仍是线性格式，已撤回（位置 {}）", pos);
    take_back(doc, pos, length_before);
    throw NotReady("WPS 没有把公式排成专业型，只留下了一行线性文字，已撤回", BUILD_UP_IGNORED_HINT, "build_up_ignored");
  }
  result.end = equation_range["End"].as_int();

  // A grown paragraph count means InsertXML added a mark; it is removed only when the character
  // right after the equation is "\r", keeping the formula in the running text.
  if (doc["Paragraphs"]["Count"].as_int() > paragraphs) {
    HostValue next = doc["Range"](result.end, result.end + 1);
    HostValue text = next["Text"];
    if (text.is_string() && text.as_string() == "\r") {
      com_step("合并段落", [&] { next["Delete"](); });
    } else {
      logger()->warn("插公式后段落多了一个，但公式后面不是段落标记，没有合并");
    }
  }
  // Font errors are only logged, because the equation is already in place.
  try {
    HostValue font = equation_range["Font"];
    font.set("Name", EQUATION_FONT);
    if (size) font.set("Size", *size);
  } catch (const HostCallError& e) {
    logger()->debug("公式设字体失败：{}", e.what());
  }
  return result;
}

}  // namespace

std::optional<double> valid_font_size(const HostValue& value) {
  // 12 gives 12; 0, 1000 or a non-number give nothing.
  if (!value.is_number()) return std::nullopt;
  double size = value.as_double();
  if (size > 0 && size < 1000) return size;
  return std::nullopt;
}

void undo_own_steps(const HostValue& doc, const std::function<bool()>& restored) {
  // At most two Undo calls, stopping as soon as `restored` holds; an exception ends the loop at
  // once without the final warning.
  for (int step = 0; step < 2; ++step) {
    try {
      doc["Undo"]();
      if (restored()) return;
    } catch (const std::exception& e) {
      logger()->debug("失败后撤销失败：{}", e.what());
      return;
    }
  }
  logger()->warn("失败后撤销了两步，文档仍没有回到原样");
}

WordBridge::WordBridge() {
  // The default always throws NotReady, so until the seam is replaced every resolution falls into
  // the launch path, which calls it again.
  seams_.get_word = [](bool) -> HostValue {
    throw NotReady("没有打开 WPS 文字 / Word", "先打开 WPS 文字并打开要插入的文档", "no_writer");
  };
  // The lambda reads seams_.get_word at call time, so replacing get_word also changes this default
  // resolution.
  seams_.resolve_window = [this](std::optional<std::int64_t>) -> ResolvedWindow {
    HostValue app = seams_.get_word(false);
    return {app, app["ActiveWindow"], app["ActiveDocument"]};
  };
  seams_.insert_omml_into = [this](const HostValue& app, const HostValue& doc, std::int64_t pos, const std::string& omml,
                                   std::optional<double> size) { return insert_inline(app, doc, pos, omml, size); };
}

Insertion WordBridge::insert_inline(const HostValue& app, const HostValue& doc, std::int64_t pos,
                                    const std::string& omml, std::optional<double> size) {
  // Built before anything is touched: malformed OMML leaves the document as it was.
  auto package = insertion_package(inline_formula(formula_paragraph(omml)));
  // An unavailable undo record is dropped and the insertion continues without being grouped.
  std::optional<HostValue> undo;
  try {
    undo = app["UndoRecord"];
    (*undo)["StartCustomRecord"](UNDO_RECORD_NAME);
  } catch (const HostCallError& e) {
    logger()->debug("没有撤销记录可用，插入不合并为一步：{}", e.what());
    undo.reset();
  }
  Insertion result;
  // The record is closed on both the failure and the success path.
  try {
    result = insert_and_build_up(doc, pos, package, size, unread_form_noted_);
  } catch (...) {
    end_undo_record(undo);
    throw;
  }
  end_undo_record(undo);
  return result;
}

std::string WordBridge::insert_omml_into_active_word(const std::string& omml) {
  ResolvedWindow target;
  try {
    target = seams_.resolve_window(std::nullopt);
  } catch (const NotReady&) {
    // Resolution failed: launch the program, add a document when none is open and show it; these
    // errors are only logged, but reading ActiveWindow or ActiveDocument afterwards may still
    // throw.
    HostValue app = seams_.get_word(true);
    try {
      HostValue documents = app["Documents"];
      if (documents["Count"].as_int() == 0) documents["Add"]();
      app.set("Visible", true);
    } catch (const HostCallError& e) {
      logger()->debug("准备文字文档失败：{}", e.what());
    }
    target = {app, app["ActiveWindow"], app["ActiveDocument"]};
  }
  const HostValue& doc = target.document;

  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<double> size;
  try {
    HostValue selection = target.window["Selection"];
    start = selection["Start"].as_int();
    end = selection["End"].as_int();
    try {
      size = valid_font_size(selection["Font"]["Size"]);
    } catch (const HostCallError&) {
      size.reset();
    }
  } catch (const std::exception& e) {
    // An unreadable selection places the formula at Content.End - 1, the last position before the
    // final mark, with no font size.
    if (!dynamic_cast<const HostCallError*>(&e) && !dynamic_cast<const WrongForm*>(&e)) throw;
    start = end = doc["Content"]["End"].as_int() - 1;
    size.reset();
  }
  std::optional<std::int64_t> length_with_selection;
  // The length is taken before the deletion so undo_own_steps can tell when the selected text is
  // back.
  if (end > start) {
    com_step("删除选中的文字", [&] {
      length_with_selection = doc["Content"]["End"].as_int();
      doc["Range"](start, end)["Delete"]();
    });
  }

  Insertion inserted;
  try {
    inserted = insert_omml_into(target.application, doc, start, omml, size);
  } catch (...) {
    // The formula was to replace the selected text: without the formula the text comes back.
    if (length_with_selection) {
      undo_own_steps(doc, [&] { return doc["Content"]["End"].as_int() == *length_with_selection; });
    }
    throw;
  }
  // A replaced seam may return without a new equation, so the counts are checked again here.
  if (inserted.after <= inserted.before) {
    throw NotReady("公式贴进去了，但没有变成可编辑的原生公式", "在 WPS 里撤销一次，换一种写法再试", "not_native");
  }
  try {
    doc["Range"](inserted.end, inserted.end)["Select"]();
  } catch (const HostCallError& e) {
    logger()->debug("插入后移动光标失败（不影响公式）");
  }
  return TARGET_LABEL;
}

std::int64_t WordBridge::insert_word(const std::vector<std::string>& ommls) {
  std::int64_t count = 0;
  for (const auto& omml : ommls) {
    // The window is resolved again for each formula after the first, and the break is typed at its
    // selection.
    if (count > 0) {
      auto target = seams_.resolve_window(std::nullopt);
      com_step("换行", [&] { target.window["Selection"]["TypeParagraph"](); });
    }
    insert_omml_into_active_word(omml);
    ++count;
  }
  return count;
}

void WordBridge::remember_application(const HostValue& app) {
  std::lock_guard lock(state_lock_);
  application_ = app;
}

void WordBridge::abandon_cache() {
  std::lock_guard lock(state_lock_);
  // The dropped application is held in keep_alive_ rather than released; kept_alive reports how
  // many are held.
  if (application_) keep_alive_.push_back(*application_);
  application_.reset();
  logger()->warn("已丢弃文字端的 COM 缓存（COM 线程换代）");
}

std::size_t WordBridge::kept_alive() const {
  std::lock_guard lock(state_lock_);
  return keep_alive_.size();
}

}  // namespace mwk::writer
