// Time to turn a writer document into the tablet's model, against the target of 10 ms per 1,000
// paragraphs (equations' LaTeX included), in one run.
//
// The document is a generated 100-page exam paper as the host returns it (flat OPC): 2,000
// paragraphs (numbered questions and sub-questions with formatted runs, one in ten in a
// table cell), each with one OMML equation of the kinds exam papers use (fractions, roots,
// scripts, sums, matrices). The whole parse is timed: package reading, settings, the paragraph
// walk with every equation converted, labels, rows and passes. Best and median of the runs.
//
//   build/bench/bench_docview_model [runs]
//   build/bench/bench_docview_model --save FILE   writes the generated document (for mathwick docmodel)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include "docview/docx_content.h"

using Clock = std::chrono::steady_clock;

namespace {

// Process CPU time in milliseconds, summed over all threads; main only takes differences of it
// around each parse, so its starting point does not matter.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Number of paragraphs exam_paper emits, counting both cells of each table; main exits with status
// 1 unless the parse reports exactly this many.
constexpr int PARAGRAPHS = 2000;
// Target in milliseconds per 1,000 paragraphs; for example 2,000 paragraphs parsed in 18 ms of CPU
// time give 9 ms per 1,000, which meets it.
constexpr double TARGET_MS_PER_1000 = 10.0;

// OMML bodies without their enclosing m:oMath element, which paragraph() adds; paragraph n takes
// entry n % 5, so each kind recurs every five paragraphs.
const char* const EQUATIONS[] = {
    "<m:f><m:num><m:r><m:t>x</m:t></m:r><m:r><m:t>+1</m:t></m:r></m:num><m:den><m:rad><m:radPr><m:degHide m:val=\"1\"/>"
    "</m:radPr><m:deg/><m:e><m:r><m:t>x</m:t></m:r><m:r><m:t>-1</m:t></m:r></m:e></m:rad></m:den></m:f>",
    "<m:sSup><m:e><m:r><m:t>a</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup><m:r><m:t>+</m:t></m:r>"
    "<m:sSup><m:e><m:r><m:t>b</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup><m:r><m:t>=</m:t></m:r>"
    "<m:sSup><m:e><m:r><m:t>c</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup>",
    "<m:nary><m:naryPr><m:chr m:val=\"∑\"/></m:naryPr><m:sub><m:r><m:t>i=1</m:t></m:r></m:sub><m:sup><m:r><m:t>n</m:t>"
    "</m:r></m:sup><m:e><m:sSub><m:e><m:r><m:t>a</m:t></m:r></m:e><m:sub><m:r><m:t>i</m:t></m:r></m:sub></m:sSub></m:e>"
    "</m:nary><m:r><m:t>=</m:t></m:r><m:f><m:num><m:r><m:t>n(n+1)</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r>"
    "</m:den></m:f>",
    "<m:func><m:fName><m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>sin</m:t></m:r></m:fName><m:e><m:r><m:t>α</m:t></m:r>"
    "</m:e></m:func><m:r><m:t>=</m:t></m:r><m:f><m:num><m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e>"
    "<m:r><m:t>3</m:t></m:r></m:e></m:rad></m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f>",
    "<m:d><m:dPr><m:begChr m:val=\"(\"/><m:endChr m:val=\")\"/></m:dPr><m:e><m:m><m:mr><m:e><m:r><m:t>1</m:t></m:r>"
    "</m:e><m:e><m:r><m:t>0</m:t></m:r></m:e></m:mr><m:mr><m:e><m:r><m:t>0</m:t></m:r></m:e><m:e><m:r><m:t>1</m:t>"
    "</m:r></m:e></m:mr></m:m></m:e></m:d>",
};

// Builds one w:p for paragraph n. Even n get list numbering (level 0 when n is also a multiple of
// 5, level 1 otherwise); odd n have none. Multiples of 5 get a bold first run whether or not they
// are numbered, so 10 is a numbered bold question, 5 is bold but unnumbered, and 4 is a level-1
// item.
std::string paragraph(int n) {
  const bool question = n % 5 == 0;
  std::string p = "<w:p><w:pPr>";
  if (n % 2 == 0) {
    p += "<w:numPr><w:ilvl w:val=\"" + std::string(question ? "0" : "1") + "\"/><w:numId w:val=\"1\"/></w:numPr>";
  }
  p += "<w:spacing w:line=\"360\" w:lineRule=\"auto\"/><w:ind w:firstLineChars=\"200\"/><w:jc w:val=\"both\"/></w:pPr>";
  p += "<w:r><w:rPr><w:rFonts w:hint=\"eastAsia\"/>" + std::string(question ? "<w:b/>" : "") +
       "</w:rPr><w:t xml:space=\"preserve\">第" + std::to_string(n) + "题 已知函数满足条件，</w:t></w:r>";
  // For example n = 7 takes entry 2, the sum, and n = 10 takes entry 0, the fraction.
  p += "<m:oMath>" + std::string(EQUATIONS[n % 5]) + "</m:oMath>";
  p += "<w:r><w:rPr><w:sz w:val=\"21\"/></w:rPr><w:t>，求实数的取值范围，并说明理由。</w:t></w:r>"
       "<w:r><w:rPr><w:sz w:val=\"21\"/><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>2</w:t></w:r>"
       "<w:r><w:rPr><w:sz w:val=\"21\"/></w:rPr><w:t>（本题 5 分）</w:t></w:r></w:p>";
  return p;
}

// Wraps the body in a flat OPC package with document, styles and numbering parts; the numbering
// part defines numId 1 with the levels 0 and 1 that paragraph() refers to.
std::string exam_paper() {
  std::string body;
  for (int n = 1; n <= PARAGRAPHS;) {
    // At each multiple of 10 that has a successor, paragraphs n and n + 1 fill the two cells of a
    // one-row table and n advances by 2, so 10 and 11 share a table, then 20 and 21. Paragraph
    // 2000 has no successor and falls through to a plain paragraph, keeping the total at
    // PARAGRAPHS.
    if (n % 10 == 0 && n + 1 <= PARAGRAPHS) {
      body += "<w:tbl><w:tblGrid><w:gridCol w:w=\"4000\"/><w:gridCol w:w=\"4000\"/></w:tblGrid><w:tr><w:tc>" +
              paragraph(n) + "</w:tc><w:tc>" + paragraph(n + 1) + "</w:tc></w:tr></w:tbl>";
      n += 2;
    } else {
      body += paragraph(n++);
    }
  }
  // Declared again on each part's root element, since every pkg:xmlData holds a standalone XML
  // part.
  const std::string ns =
      " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
      " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
      " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><pkg:package "
                    "xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  xml += "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document" + ns + "><w:body>" + body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" "
         "w:left=\"1800\"/><w:docGrid w:type=\"lines\" w:linePitch=\"312\"/></w:sectPr></w:body></w:document>"
         "</pkg:xmlData></pkg:part>";
  xml += "<pkg:part pkg:name=\"/word/styles.xml\"><pkg:xmlData><w:styles" + ns +
         "><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"21\"/></w:rPr></w:rPrDefault></w:docDefaults>"
         "</w:styles></pkg:xmlData></pkg:part>";
  xml += "<pkg:part pkg:name=\"/word/numbering.xml\"><pkg:xmlData><w:numbering" + ns +
         "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"chineseCounting\"/>"
         "<w:lvlText w:val=\"%1、\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:lvlText w:val=\"（%2）\"/></w:lvl></w:abstractNum>"
         "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering></pkg:xmlData></pkg:part>";
  xml += "</pkg:package>";
  return xml;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes the generated document without timing anything; returns 1 if the file cannot be opened,
  // the write is short or the close fails.
  if (argc == 3 && std::string(argv[1]) == "--save") {
    const std::string xml = exam_paper();
    std::FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr || std::fwrite(xml.data(), 1, xml.size(), file) != xml.size()) return 1;
    return std::fclose(file) == 0 ? 0 : 1;
  }
  // Defaults to 15 runs and never goes below 1; a non-numeric argument makes atoi return 0, which
  // becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string xml = exam_paper();
  std::vector<double> times, cpu_times;
  std::size_t equations = 0, paragraphs = 0, failures = 0;
  // One extra iteration: the first is a warm-up whose times are dropped but whose result is
  // counted, so times and cpu_times each end with exactly runs entries.
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    auto result = mwk::docview::parse(xml, mwk::docview::default_omml_converter());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = cpu_ms() - cpu_start;
    if (i == 0) {  // warm-up run; also counts what was built
      // Recursive walk held in a std::function so the lambda can call itself. A table block
      // descends through rows, cells and paras; any other block counts as one paragraph, and its
      // math items count as equations.
      const std::function<void(const mwk::docview::Json&)> count = [&](const mwk::docview::Json& block) {
        if (block["t"] == "table") {
          for (const auto& row : block["rows"])
            for (const auto& cell : row["cells"])
              for (const auto& p : cell["paras"]) count(p);
          return;
        }
        ++paragraphs;
        for (const auto& item : block["items"]) {
          if (item["t"] != "math") continue;
          ++equations;
          // An equation counts as a failure when it carries an error or its LaTeX is empty; the
          // bool adds as 0 or 1.
          failures += item.contains("error") || item["latex"].get<std::string>().empty();
        }
      };
      for (const auto& block : result.blocks) count(block);
      continue;
    }
    times.push_back(ms);
    cpu_times.push_back(cpu);
  }
  // Where the time goes: reading the package alone, and the model without equation conversion.
  std::vector<double> reading, without_latex;
  // Breakdown runs: from_flat_opc alone times package reading, and parse with a null converter
  // times the model without equation conversion; both results are discarded.
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    (void)mwk::docview::Package::from_flat_opc(xml);
    reading.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    (void)mwk::docview::parse(xml, nullptr);
    without_latex.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(reading.begin(), reading.end());
  std::sort(without_latex.begin(), without_latex.end());
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  // The median is the middle element after sorting; with 15 runs that is index 7, and with an even
  // count it takes the upper of the two middle values.
  const double cpu_median = cpu_times[cpu_times.size() / 2];
  const double best = times.front(), median = times[times.size() / 2];
  // Scales the time to 1,000 paragraphs; for example a best of 16 ms over 2,000 paragraphs gives 8
  // ms per 1,000.
  const double per_1000_best = best / static_cast<double>(paragraphs) * 1000.0;
  const double per_1000_median = median / static_cast<double>(paragraphs) * 1000.0;
  std::printf("writer document model: %zu paragraphs, %zu equations (%zu without LaTeX), %.1f MB flat OPC, %d runs\n",
              paragraphs, equations, failures, static_cast<double>(xml.size()) / 1e6, runs);
  std::printf("  whole parse:          best %.1f ms, median %.1f ms\n", best, median);
  std::printf("  CPU time:             median %.1f ms, %.2f ms per 1,000 paragraphs   (target < %.0f ms: %s)\n",
              cpu_median, cpu_median / static_cast<double>(paragraphs) * 1000.0, TARGET_MS_PER_1000,
              cpu_median / static_cast<double>(paragraphs) * 1000.0 < TARGET_MS_PER_1000 ? "met" : "NOT met");
  std::printf("  (wall-clock time moves with the machine's load; CPU time is the steadier figure)\n");
  std::printf("  of which (medians):   package read %.1f ms, model without equations %.1f ms\n",
              reading[reading.size() / 2], without_latex[without_latex.size() / 2]);
  std::printf("  per 1,000 paragraphs: best %.2f ms, median %.2f ms   (target < %.0f ms: %s)\n", per_1000_best,
              per_1000_median, TARGET_MS_PER_1000, per_1000_median < TARGET_MS_PER_1000 ? "met" : "NOT met");
  // The exit status reports correctness, not speed: 0 only if all 2,000 paragraphs came back and
  // every equation got LaTeX. Missing the time target does not change it.
  return paragraphs == static_cast<std::size_t>(PARAGRAPHS) && failures == 0 ? 0 : 1;
}
