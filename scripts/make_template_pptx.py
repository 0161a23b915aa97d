#!/usr/bin/env python3
"""Writes resources/template.pptx: the one-slide presentation that carries an equation.

Its only shape's text frame holds an a14:m equation inside mc:AlternateContent; the marker
__OMATH__ stands where the children of m:oMath go. Run it again after changing a part below.
"""
import sys
import zipfile
from pathlib import Path

NS = dict(
    p="http://schemas.openxmlformats.org/presentationml/2006/main",
    a="http://schemas.openxmlformats.org/drawingml/2006/main",
    r="http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    mc="http://schemas.openxmlformats.org/markup-compatibility/2006",
    a14="http://schemas.microsoft.com/office/drawing/2010/main",
    m="http://schemas.openxmlformats.org/officeDocument/2006/math",
    pr="http://schemas.openxmlformats.org/package/2006/relationships",
    ct="http://schemas.openxmlformats.org/package/2006/content-types",
)
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
CT = "application/vnd.openxmlformats-officedocument."

content_types = DECL + f'''<Types xmlns="{NS['ct']}">\
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>\
<Default Extension="xml" ContentType="application/xml"/>\
<Override PartName="/ppt/presentation.xml" ContentType="{CT}presentationml.presentation.main+xml"/>\
<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="{CT}presentationml.slideMaster+xml"/>\
<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="{CT}presentationml.slideLayout+xml"/>\
<Override PartName="/ppt/slides/slide1.xml" ContentType="{CT}presentationml.slide+xml"/>\
<Override PartName="/ppt/theme/theme1.xml" ContentType="{CT}theme+xml"/>\
</Types>'''

def rels(*items):
    body = "".join(f'<Relationship Id="{i}" Type="{REL}{t}" Target="{target}"/>' for i, t, target in items)
    return DECL + f'<Relationships xmlns="{NS["pr"]}">{body}</Relationships>'

root_rels = rels(("rId1", "officeDocument", "ppt/presentation.xml"))

presentation = DECL + f'''<p:presentation xmlns:a="{NS['a']}" xmlns:r="{NS['r']}" xmlns:p="{NS['p']}">\
<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>\
<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>\
<p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>\
</p:presentation>'''
presentation_rels = rels(("rId1", "slideMaster", "slideMasters/slideMaster1.xml"),
                         ("rId2", "slide", "slides/slide1.xml"),
                         ("rId3", "theme", "theme/theme1.xml"))

EMPTY_TREE = ('<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
              '<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/>'
              '<a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>')

master = DECL + f'''<p:sldMaster xmlns:a="{NS['a']}" xmlns:r="{NS['r']}" xmlns:p="{NS['p']}">\
{EMPTY_TREE}\
<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" \
accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>\
<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>\
</p:sldMaster>'''
master_rels = rels(("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"),
                   ("rId2", "theme", "../theme/theme1.xml"))

layout = DECL + f'''<p:sldLayout xmlns:a="{NS['a']}" xmlns:r="{NS['r']}" xmlns:p="{NS['p']}" type="blank" preserve="1">\
{EMPTY_TREE.replace('<p:cSld>', '<p:cSld name="Blank">')}\
<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>'''
layout_rels = rels(("rId1", "slideMaster", "../slideMasters/slideMaster1.xml"))

def colour(name, value):
    return f'<a:{name}><a:srgbClr val="{value}"/></a:{name}>'

theme = DECL + f'''<a:theme xmlns:a="{NS['a']}" name="Mathwick"><a:themeElements>\
<a:clrScheme name="Mathwick">{colour("dk1", "000000")}{colour("lt1", "FFFFFF")}{colour("dk2", "44546A")}\
{colour("lt2", "E7E6E6")}{colour("accent1", "4472C4")}{colour("accent2", "ED7D31")}{colour("accent3", "A5A5A5")}\
{colour("accent4", "FFC000")}{colour("accent5", "5B9BD5")}{colour("accent6", "70AD47")}{colour("hlink", "0563C1")}\
{colour("folHlink", "954F72")}</a:clrScheme>\
<a:fontScheme name="Mathwick"><a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>\
<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>\
<a:fmtScheme name="Mathwick"><a:fillStyleLst>{'<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3}</a:fillStyleLst>\
<a:lnStyleLst>{'<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>' * 3}</a:lnStyleLst>\
<a:effectStyleLst>{'<a:effectStyle><a:effectLst/></a:effectStyle>' * 3}</a:effectStyleLst>\
<a:bgFillStyleLst>{'<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3}</a:bgFillStyleLst></a:fmtScheme>\
</a:themeElements></a:theme>'''

# The equation shape: a text box whose one paragraph is the equation. The fallback text is what a
# reader without equation support shows instead.
slide = DECL + f'''<p:sld xmlns:a="{NS['a']}" xmlns:r="{NS['r']}" xmlns:p="{NS['p']}" \
xmlns:mc="{NS['mc']}" xmlns:a14="{NS['a14']}" xmlns:m="{NS['m']}">\
<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>\
<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>\
<p:sp><p:nvSpPr><p:cNvPr id="2" name="公式"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>\
<p:spPr><a:xfrm><a:off x="3048000" y="2743200"/><a:ext cx="6096000" cy="1371600"/></a:xfrm>\
<a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>\
<p:txBody><a:bodyPr wrap="none" rtlCol="0"><a:spAutoFit/></a:bodyPr><a:lstStyle/>\
<a:p><mc:AlternateContent><mc:Choice Requires="a14"><a14:m><m:oMathPara><m:oMath>__OMATH__</m:oMath></m:oMathPara></a14:m></mc:Choice>\
<mc:Fallback><a:r><a:rPr lang="zh-CN" altLang="en-US" sz="2800"/><a:t>[MWK-FORMULA-FALLBACK]</a:t></a:r></mc:Fallback>\
</mc:AlternateContent><a:endParaRPr lang="zh-CN" altLang="en-US" sz="2800"/></a:p>\
</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>'''
slide_rels = rels(("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"))

MEMBERS = [
    ("[Content_Types].xml", content_types),
    ("_rels/.rels", root_rels),
    ("ppt/presentation.xml", presentation),
    ("ppt/_rels/presentation.xml.rels", presentation_rels),
    ("ppt/slideMasters/slideMaster1.xml", master),
    ("ppt/slideMasters/_rels/slideMaster1.xml.rels", master_rels),
    ("ppt/slideLayouts/slideLayout1.xml", layout),
    ("ppt/slideLayouts/_rels/slideLayout1.xml.rels", layout_rels),
    ("ppt/slides/slide1.xml", slide),
    ("ppt/slides/_rels/slide1.xml.rels", slide_rels),
    ("ppt/theme/theme1.xml", theme),
]

def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources" / "template.pptx"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in MEMBERS:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8"))
    print(out)

if __name__ == "__main__":
    main()
