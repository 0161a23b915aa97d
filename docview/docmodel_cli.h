// `mathwick docmodel FILE [--pictures DIR]`: what the tablet would get for a writer document.
//
// Reads a .docx or a flat OPC .xml and prints the document model as JSON: {ok, blocks, page_pt,
// default_sz, page_h_pt, com_paragraphs, header, footer, pictures}. With --pictures, every picture
// of the model is written into DIR: metafiles and shape drawings drawn as `<key>.png`, other media
// as stored (`<key>.<ext>`); a picture that cannot be drawn is marked "not_shown" in the listing.
// Exit status: 0 success, 1 the document could not be read (the reason as a failure reply on
// `out`), 2 wrong usage.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace mwk::docview {

int run_docmodel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mwk::docview
