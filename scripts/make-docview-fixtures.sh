#!/usr/bin/env bash
# Regenerates the writer document fixtures of the document view (docview/tests/fixtures/*.docx)
# from their sources in docview/tests/fixtures/sources: flat ODF and HTML through LibreOffice,
# Markdown through pandoc, and hand-written WordprocessingML parts packed as they are.
# Needs soffice (MWK_WITH_LIBREOFFICE=1 scripts/setup.sh), pandoc and python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$here/docview/tests/fixtures/sources"
out="$here/docview/tests/fixtures"
for tool in soffice pandoc python3; do
  command -v "$tool" >/dev/null || { echo "make-docview-fixtures: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
soffice_convert() {  # soffice_convert INPUT [FILTER_ARGS...]
  local input="$1"; shift
  soffice --headless "-env:UserInstallation=file://$work/profile" "$@" --outdir "$work" "$input" >/dev/null 2>&1
}

figure="$(base64 -w0 "$src/triangle.png")"
sed "s|@FIGURE_PNG@|$figure|" "$src/exam_paper.fodt" > "$work/exam_paper.fodt"
sed "s|@FIGURE_PNG@|data:image/png;base64,$figure|" "$src/answer_sheet.html" > "$work/answer_sheet.html"

soffice_convert "$work/exam_paper.fodt" --convert-to docx
soffice_convert "$work/answer_sheet.html" --infilter="HTML (StarWriter)" --convert-to 'docx:MS Word 2007 XML'
pandoc "$src/equations.md" -o "$work/equations.docx"
for packed in numbering_lists worksheet; do
python3 - "$src/$packed" "$work/$packed.docx" <<'PY'
import os, sys, zipfile
root, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as package:
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            path = os.path.join(folder, name)
            # A fixed time stamp keeps the package the same byte for byte on every run.
            info = zipfile.ZipInfo(os.path.relpath(path, root), (2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                package.writestr(info, f.read())
PY
done

for name in exam_paper answer_sheet equations numbering_lists worksheet; do
  [ -s "$work/$name.docx" ] || { echo "make-docview-fixtures: $name.docx was not made" >&2; exit 1; }
  cp "$work/$name.docx" "$out/$name.docx"
done
echo "make-docview-fixtures: fixtures written to $out"
