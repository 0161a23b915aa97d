#include "convert/latex_symbols.h"

#include <algorithm>
#include <string>

#include "convert/name_index.h"

namespace mwk::latex {
namespace {

using C = SymbolClass;

constexpr Symbol kSymbols[] = {
    // Greek, lower case (italic) and variants
    {"alpha", "α", C::ordinary}, {"beta", "β", C::ordinary}, {"gamma", "γ", C::ordinary},
    {"delta", "δ", C::ordinary}, {"epsilon", "ϵ", C::ordinary}, {"varepsilon", "ε", C::ordinary},
    {"zeta", "ζ", C::ordinary}, {"eta", "η", C::ordinary}, {"theta", "θ", C::ordinary},
    {"vartheta", "ϑ", C::ordinary}, {"iota", "ι", C::ordinary}, {"kappa", "κ", C::ordinary},
    {"varkappa", "ϰ", C::ordinary}, {"lambda", "λ", C::ordinary}, {"mu", "μ", C::ordinary},
    {"nu", "ν", C::ordinary}, {"xi", "ξ", C::ordinary}, {"omicron", "ο", C::ordinary},
    {"pi", "π", C::ordinary}, {"varpi", "ϖ", C::ordinary}, {"rho", "ρ", C::ordinary},
    {"varrho", "ϱ", C::ordinary}, {"sigma", "σ", C::ordinary}, {"varsigma", "ς", C::ordinary},
    {"tau", "τ", C::ordinary}, {"upsilon", "υ", C::ordinary}, {"phi", "ϕ", C::ordinary},
    {"varphi", "φ", C::ordinary}, {"chi", "χ", C::ordinary}, {"psi", "ψ", C::ordinary},
    {"omega", "ω", C::ordinary}, {"digamma", "ϝ", C::ordinary},
    // Greek, upper case (upright)
    {"Gamma", "Γ", C::upright_ordinary}, {"Delta", "Δ", C::upright_ordinary},
    {"Theta", "Θ", C::upright_ordinary}, {"Lambda", "Λ", C::upright_ordinary},
    {"Xi", "Ξ", C::upright_ordinary}, {"Pi", "Π", C::upright_ordinary},
    {"Sigma", "Σ", C::upright_ordinary}, {"Upsilon", "Υ", C::upright_ordinary},
    {"Phi", "Φ", C::upright_ordinary}, {"Psi", "Ψ", C::upright_ordinary},
    {"Omega", "Ω", C::upright_ordinary},
    {"varGamma", "Γ", C::ordinary}, {"varDelta", "Δ", C::ordinary},
    {"varTheta", "Θ", C::ordinary}, {"varLambda", "Λ", C::ordinary},
    {"varXi", "Ξ", C::ordinary}, {"varPi", "Π", C::ordinary}, {"varSigma", "Σ", C::ordinary},
    {"varPhi", "Φ", C::ordinary}, {"varPsi", "Ψ", C::ordinary}, {"varOmega", "Ω", C::ordinary},
    // Upright Greek (upgreek), as Chinese textbooks set π and constants
    {"upalpha", "α", C::upright_ordinary}, {"upbeta", "β", C::upright_ordinary},
    {"upgamma", "γ", C::upright_ordinary}, {"updelta", "δ", C::upright_ordinary},
    {"upepsilon", "ϵ", C::upright_ordinary}, {"upvarepsilon", "ε", C::upright_ordinary},
    {"upzeta", "ζ", C::upright_ordinary}, {"upeta", "η", C::upright_ordinary},
    {"uptheta", "θ", C::upright_ordinary}, {"upvartheta", "ϑ", C::upright_ordinary},
    {"upiota", "ι", C::upright_ordinary}, {"upkappa", "κ", C::upright_ordinary},
    {"uplambda", "λ", C::upright_ordinary}, {"upmu", "μ", C::upright_ordinary},
    {"upnu", "ν", C::upright_ordinary}, {"upxi", "ξ", C::upright_ordinary},
    {"uppi", "π", C::upright_ordinary}, {"upvarpi", "ϖ", C::upright_ordinary},
    {"uprho", "ρ", C::upright_ordinary}, {"upvarrho", "ϱ", C::upright_ordinary},
    {"upsigma", "σ", C::upright_ordinary}, {"upvarsigma", "ς", C::upright_ordinary},
    {"uptau", "τ", C::upright_ordinary}, {"upupsilon", "υ", C::upright_ordinary},
    {"upphi", "ϕ", C::upright_ordinary}, {"upvarphi", "φ", C::upright_ordinary},
    {"upchi", "χ", C::upright_ordinary}, {"uppsi", "ψ", C::upright_ordinary},
    {"upomega", "ω", C::upright_ordinary},
    {"Upgamma", "Γ", C::upright_ordinary}, {"Updelta", "Δ", C::upright_ordinary},
    {"Uptheta", "Θ", C::upright_ordinary}, {"Uplambda", "Λ", C::upright_ordinary},
    {"Upxi", "Ξ", C::upright_ordinary}, {"Uppi", "Π", C::upright_ordinary},
    {"Upsigma", "Σ", C::upright_ordinary}, {"Upupsilon", "Υ", C::upright_ordinary},
    {"Upphi", "Φ", C::upright_ordinary}, {"Uppsi", "Ψ", C::upright_ordinary},
    {"Upomega", "Ω", C::upright_ordinary},
    // Letter-like and miscellaneous ordinary symbols
    {"infty", "∞", C::ordinary}, {"partial", "∂", C::ordinary}, {"nabla", "∇", C::ordinary},
    {"forall", "∀", C::ordinary}, {"exists", "∃", C::ordinary}, {"nexists", "∄", C::ordinary},
    {"emptyset", "∅", C::ordinary}, {"varnothing", "∅", C::ordinary},
    {"hbar", "ℏ", C::ordinary}, {"hslash", "ℏ", C::ordinary}, {"ell", "ℓ", C::ordinary},
    {"wp", "℘", C::ordinary}, {"Re", "ℜ", C::ordinary}, {"Im", "ℑ", C::ordinary},
    {"aleph", "ℵ", C::ordinary}, {"beth", "ℶ", C::ordinary}, {"imath", "ı", C::ordinary},
    {"jmath", "ȷ", C::ordinary}, {"angle", "∠", C::ordinary}, {"measuredangle", "∡", C::ordinary},
    {"sphericalangle", "∢", C::ordinary}, {"triangle", "△", C::ordinary},
    {"triangledown", "▽", C::ordinary}, {"square", "□", C::ordinary},
    {"Box", "□", C::ordinary}, {"blacksquare", "■", C::ordinary}, {"Diamond", "◇", C::ordinary},
    {"lozenge", "◊", C::ordinary}, {"bigstar", "★", C::ordinary}, {"star", "⋆", C::binary},
    {"degree", "°", C::ordinary}, {"prime", "′", C::ordinary}, {"backprime", "‵", C::ordinary},
    {"neg", "¬", C::ordinary}, {"lnot", "¬", C::ordinary}, {"top", "⊤", C::ordinary},
    {"bot", "⊥", C::ordinary}, {"clubsuit", "♣", C::ordinary}, {"diamondsuit", "♢", C::ordinary},
    {"heartsuit", "♡", C::ordinary}, {"spadesuit", "♠", C::ordinary},
    {"flat", "♭", C::ordinary}, {"natural", "♮", C::ordinary}, {"sharp", "♯", C::ordinary},
    {"checkmark", "✓", C::ordinary}, {"S", "§", C::ordinary}, {"P", "¶", C::ordinary},
    {"dagger", "†", C::binary}, {"ddagger", "‡", C::binary}, {"copyright", "©", C::ordinary},
    {"mho", "℧", C::ordinary}, {"complement", "∁", C::ordinary},
    {"dag", "†", C::binary}, {"ddag", "‡", C::binary}, {"AA", "Å", C::upright_ordinary},
    {"circledS", "Ⓢ", C::ordinary},
    {"Finv", "Ⅎ", C::ordinary}, {"gimel", "ℷ", C::ordinary}, {"daleth", "ℸ", C::ordinary},
    {"eth", "ð", C::ordinary}, {"diagup", "╱", C::ordinary}, {"diagdown", "╲", C::ordinary},
    {"blacktriangle", "▴", C::ordinary}, {"blacktriangledown", "▾", C::ordinary},
    {"vartriangle", "△", C::ordinary}, {"maltese", "✠", C::ordinary},
    // Currency and units stay upright, as their text-mode originals (gensymb, textcomp) are.
    {"yen", "¥", C::upright_ordinary}, {"pounds", "£", C::upright_ordinary},
    {"mathsterling", "£", C::upright_ordinary}, {"euro", "€", C::upright_ordinary},
    {"permil", "‰", C::upright_ordinary}, {"celsius", "℃", C::upright_ordinary},
    {"ohm", "Ω", C::upright_ordinary}, {"micro", "µ", C::upright_ordinary},
    {"angstrom", "Å", C::upright_ordinary},
    // Number sets as the short forms some editors accept (\R for \mathbb{R})
    {"N", "ℕ", C::ordinary}, {"Z", "ℤ", C::ordinary}, {"Q", "ℚ", C::ordinary},
    {"R", "ℝ", C::ordinary}, {"C", "ℂ", C::ordinary},
    {"vdots", "⋮", C::ordinary}, {"ldots", "…", C::punctuation}, {"dots", "…", C::punctuation},
    {"dotsc", "…", C::punctuation}, {"dotso", "…", C::punctuation},
    {"cdots", "⋯", C::punctuation}, {"dotsb", "⋯", C::punctuation},
    {"dotsm", "⋯", C::punctuation}, {"dotsi", "⋯", C::punctuation},
    {"ddots", "⋱", C::punctuation}, {"iddots", "⋰", C::punctuation},
    {"because", "∵", C::relation}, {"therefore", "∴", C::relation},
    // Escaped characters
    {"%", "%", C::ordinary}, {"$", "$", C::ordinary}, {"&", "&", C::ordinary},
    {"#", "#", C::ordinary}, {"_", "_", C::ordinary}, {"{", "{", C::open}, {"}", "}", C::close},
    {"|", "‖", C::ordinary}, {"backslash", "\\", C::ordinary}, {"textbackslash", "\\", C::ordinary},
    {"lbrace", "{", C::open}, {"rbrace", "}", C::close}, {"lbrack", "[", C::open},
    {"rbrack", "]", C::close}, {"langle", "⟨", C::open}, {"rangle", "⟩", C::close},
    {"lfloor", "⌊", C::open}, {"rfloor", "⌋", C::close}, {"lceil", "⌈", C::open},
    {"rceil", "⌉", C::close}, {"lvert", "|", C::open}, {"rvert", "|", C::close},
    {"lVert", "‖", C::open}, {"rVert", "‖", C::close}, {"vert", "|", C::ordinary},
    {"Vert", "‖", C::ordinary}, {"llbracket", "⟦", C::open}, {"rrbracket", "⟧", C::close},
    {"lgroup", "⟮", C::open}, {"rgroup", "⟯", C::close},
    {"lparen", "(", C::open}, {"rparen", ")", C::close},
    {"ulcorner", "⌜", C::open}, {"urcorner", "⌝", C::close},
    // Binary operators
    {"pm", "±", C::binary}, {"mp", "∓", C::binary}, {"times", "×", C::binary},
    {"div", "÷", C::binary}, {"cdot", "⋅", C::binary}, {"centerdot", "⋅", C::binary},
    {"circ", "∘", C::binary}, {"ast", "∗", C::binary}, {"bullet", "∙", C::binary},
    {"cup", "∪", C::binary}, {"cap", "∩", C::binary}, {"setminus", "∖", C::binary},
    {"smallsetminus", "∖", C::binary}, {"wedge", "∧", C::binary}, {"land", "∧", C::binary},
    {"vee", "∨", C::binary}, {"lor", "∨", C::binary}, {"oplus", "⊕", C::binary},
    {"ominus", "⊖", C::binary}, {"otimes", "⊗", C::binary}, {"oslash", "⊘", C::binary},
    {"odot", "⊙", C::binary}, {"bigcirc", "◯", C::binary}, {"uplus", "⊎", C::binary},
    {"sqcup", "⊔", C::binary}, {"sqcap", "⊓", C::binary}, {"amalg", "⨿", C::binary},
    {"diamond", "⋄", C::binary}, {"bigtriangleup", "△", C::binary},
    {"bigtriangledown", "▽", C::binary}, {"triangleleft", "◃", C::binary},
    {"triangleright", "▹", C::binary}, {"wr", "≀", C::binary}, {"dotplus", "∔", C::binary},
    {"ltimes", "⋉", C::binary}, {"rtimes", "⋊", C::binary}, {"boxplus", "⊞", C::binary},
    {"boxminus", "⊟", C::binary}, {"boxtimes", "⊠", C::binary}, {"boxdot", "⊡", C::binary},
    {"intercal", "⊺", C::binary}, {"barwedge", "⊼", C::binary}, {"veebar", "⊻", C::binary},
    {"divideontimes", "⋇", C::binary},
    {"circledcirc", "⊚", C::binary}, {"circleddash", "⊝", C::binary},
    {"lhd", "⊲", C::binary}, {"rhd", "⊳", C::binary}, {"unlhd", "⊴", C::binary},
    {"unrhd", "⊵", C::binary},
    // Relations
    {"le", "≤", C::relation}, {"leq", "≤", C::relation}, {"ge", "≥", C::relation},
    {"geq", "≥", C::relation}, {"leqslant", "⩽", C::relation}, {"geqslant", "⩾", C::relation},
    {"ne", "≠", C::relation}, {"neq", "≠", C::relation}, {"approx", "≈", C::relation},
    {"approxeq", "≊", C::relation}, {"equiv", "≡", C::relation}, {"sim", "∼", C::relation},
    {"simeq", "≃", C::relation}, {"cong", "≅", C::relation}, {"propto", "∝", C::relation},
    {"varpropto", "∝", C::relation}, {"ll", "≪", C::relation}, {"gg", "≫", C::relation},
    {"lll", "⋘", C::relation}, {"ggg", "⋙", C::relation}, {"prec", "≺", C::relation},
    {"succ", "≻", C::relation}, {"preceq", "⪯", C::relation}, {"succeq", "⪰", C::relation},
    {"in", "∈", C::relation}, {"notin", "∉", C::relation}, {"ni", "∋", C::relation},
    {"owns", "∋", C::relation}, {"subset", "⊂", C::relation}, {"supset", "⊃", C::relation},
    {"subseteq", "⊆", C::relation}, {"supseteq", "⊇", C::relation},
    {"subsetneq", "⊊", C::relation}, {"supsetneq", "⊋", C::relation},
    {"nsubseteq", "⊈", C::relation}, {"nsupseteq", "⊉", C::relation},
    {"sqsubset", "⊏", C::relation}, {"sqsupset", "⊐", C::relation},
    {"sqsubseteq", "⊑", C::relation}, {"sqsupseteq", "⊒", C::relation},
    {"perp", "⊥", C::relation}, {"parallel", "∥", C::relation}, {"nparallel", "∦", C::relation},
    {"mid", "∣", C::relation}, {"nmid", "∤", C::relation}, {"vdash", "⊢", C::relation},
    {"dashv", "⊣", C::relation}, {"models", "⊨", C::relation}, {"vDash", "⊨", C::relation},
    {"asymp", "≍", C::relation}, {"doteq", "≐", C::relation}, {"bowtie", "⋈", C::relation},
    {"smile", "⌣", C::relation}, {"frown", "⌢", C::relation}, {"triangleq", "≜", C::relation},
    {"coloneqq", "≔", C::relation}, {"eqqcolon", "≕", C::relation}, {"nsim", "≁", C::relation},
    {"ncong", "≇", C::relation}, {"nless", "≮", C::relation}, {"ngtr", "≯", C::relation},
    {"nleq", "≰", C::relation}, {"ngeq", "≱", C::relation}, {"lesssim", "≲", C::relation},
    {"gtrsim", "≳", C::relation}, {"lessgtr", "≶", C::relation}, {"gtrless", "≷", C::relation},
    {"lneq", "⪇", C::relation}, {"gneq", "⪈", C::relation}, {"leqq", "≦", C::relation},
    {"geqq", "≧", C::relation}, {"backsim", "∽", C::relation}, {"thicksim", "∼", C::relation},
    {"thickapprox", "≈", C::relation}, {"Subset", "⋐", C::relation}, {"Supset", "⋑", C::relation},
    {"lt", "<", C::relation}, {"gt", ">", C::relation}, {"subsetneqq", "⫋", C::relation},
    {"supsetneqq", "⫌", C::relation}, {"varsubsetneq", "⊊", C::relation},
    {"lneqq", "≨", C::relation}, {"gneqq", "≩", C::relation},
    {"nleqslant", "≰", C::relation}, {"ngeqslant", "≱", C::relation},
    {"eqslantless", "⪕", C::relation}, {"eqslantgtr", "⪖", C::relation},
    {"fallingdotseq", "≒", C::relation}, {"risingdotseq", "≓", C::relation},
    {"nsubset", "⊄", C::relation}, {"nsupset", "⊅", C::relation},
    {"precsim", "≾", C::relation}, {"succsim", "≿", C::relation},
    {"multimap", "⊸", C::relation}, {"Join", "⋈", C::relation}, {"between", "≬", C::relation},
    {"pitchfork", "⋔", C::relation}, {"shortmid", "∣", C::relation},
    {"shortparallel", "∥", C::relation},
    {"textdegree", "°", C::ordinary},
    {"colon", ":", C::punctuation}, {"ratio", "∶", C::relation},
    // Arrows
    {"to", "→", C::relation}, {"rightarrow", "→", C::relation}, {"leftarrow", "←", C::relation},
    {"gets", "←", C::relation}, {"leftrightarrow", "↔", C::relation},
    {"Rightarrow", "⇒", C::relation}, {"Leftarrow", "⇐", C::relation},
    {"Leftrightarrow", "⇔", C::relation}, {"implies", "⟹", C::relation},
    {"impliedby", "⟸", C::relation}, {"iff", "⟺", C::relation},
    {"longrightarrow", "⟶", C::relation}, {"longleftarrow", "⟵", C::relation},
    {"longleftrightarrow", "⟷", C::relation}, {"Longrightarrow", "⟹", C::relation},
    {"Longleftarrow", "⟸", C::relation}, {"Longleftrightarrow", "⟺", C::relation},
    {"mapsto", "↦", C::relation}, {"longmapsto", "⟼", C::relation},
    {"uparrow", "↑", C::relation}, {"downarrow", "↓", C::relation},
    {"updownarrow", "↕", C::relation}, {"Uparrow", "⇑", C::relation},
    {"Downarrow", "⇓", C::relation}, {"Updownarrow", "⇕", C::relation},
    {"nearrow", "↗", C::relation}, {"searrow", "↘", C::relation}, {"swarrow", "↙", C::relation},
    {"nwarrow", "↖", C::relation}, {"hookrightarrow", "↪", C::relation},
    {"Lleftarrow", "⇚", C::relation}, {"Rrightarrow", "⇛", C::relation},
    {"looparrowleft", "↫", C::relation}, {"looparrowright", "↬", C::relation},
    {"curvearrowleft", "↶", C::relation}, {"curvearrowright", "↷", C::relation},
    {"upharpoonleft", "↿", C::relation}, {"upharpoonright", "↾", C::relation},
    {"downharpoonleft", "⇃", C::relation}, {"downharpoonright", "⇂", C::relation},
    {"restriction", "↾", C::relation},
    {"hookleftarrow", "↩", C::relation}, {"rightharpoonup", "⇀", C::relation},
    {"rightharpoondown", "⇁", C::relation}, {"leftharpoonup", "↼", C::relation},
    {"leftharpoondown", "↽", C::relation}, {"rightleftharpoons", "⇌", C::relation},
    {"leftrightharpoons", "⇋", C::relation}, {"rightleftarrows", "⇄", C::relation},
    {"leftrightarrows", "⇆", C::relation}, {"rightrightarrows", "⇉", C::relation},
    {"leftleftarrows", "⇇", C::relation}, {"twoheadrightarrow", "↠", C::relation},
    {"rightsquigarrow", "⇝", C::relation}, {"leadsto", "⇝", C::relation},
    {"circlearrowleft", "↺", C::relation}, {"circlearrowright", "↻", C::relation},
    {"nrightarrow", "↛", C::relation}, {"nleftarrow", "↚", C::relation},
    {"nRightarrow", "⇏", C::relation}, {"nLeftrightarrow", "⇎", C::relation},
    // Punctuation
    {"ldotp", ".", C::punctuation}, {"cdotp", "⋅", C::punctuation},
    // Large operators
    {"sum", "∑", C::large_operator}, {"prod", "∏", C::large_operator},
    {"coprod", "∐", C::large_operator}, {"bigcup", "⋃", C::large_operator},
    {"bigcap", "⋂", C::large_operator}, {"bigvee", "⋁", C::large_operator},
    {"bigwedge", "⋀", C::large_operator}, {"bigoplus", "⨁", C::large_operator},
    {"bigotimes", "⨂", C::large_operator}, {"bigodot", "⨀", C::large_operator},
    {"biguplus", "⨄", C::large_operator}, {"bigsqcup", "⨆", C::large_operator},
    {"int", "∫", C::integral}, {"iint", "∬", C::integral}, {"iiint", "∭", C::integral},
    {"iiiint", "⨌", C::integral}, {"oint", "∮", C::integral}, {"oiint", "∯", C::integral},
    {"oiiint", "∰", C::integral}, {"intop", "∫", C::large_operator},
    {"smallint", "∫", C::integral},
};

constexpr OperatorName kOperatorNames[] = {
    {"sin", "sin", false},       {"cos", "cos", false},       {"tan", "tan", false},
    {"cot", "cot", false},       {"sec", "sec", false},       {"csc", "csc", false},
    {"arcsin", "arcsin", false}, {"arccos", "arccos", false}, {"arctan", "arctan", false},
    {"arccot", "arccot", false}, {"sinh", "sinh", false},     {"cosh", "cosh", false},
    {"tanh", "tanh", false},     {"coth", "coth", false},     {"sech", "sech", false},
    {"csch", "csch", false},     {"ln", "ln", false},         {"log", "log", false},
    {"lg", "lg", false},         {"exp", "exp", false},       {"deg", "deg", false},
    {"dim", "dim", false},       {"ker", "ker", false},       {"arg", "arg", false},
    {"hom", "hom", false},       {"tg", "tg", false},         {"ctg", "ctg", false},
    {"sgn", "sgn", false},       {"max", "max", true},        {"min", "min", true},
    {"sup", "sup", true},        {"inf", "inf", true},        {"lim", "lim", true},
    {"limsup", "lim sup", true}, {"liminf", "lim inf", true}, {"det", "det", true},
    {"gcd", "gcd", true},        {"Pr", "Pr", true},          {"argmax", "arg max", true},
    {"argmin", "arg min", true}, {"injlim", "inj lim", true}, {"projlim", "proj lim", true},
};

// Relations with a precomposed negation.
constexpr std::pair<const char*, const char*> kNegations[] = {
    {"=", "≠"}, {"<", "≮"}, {">", "≯"}, {"∈", "∉"}, {"∋", "∌"}, {"≡", "≢"}, {"∼", "≁"},
    {"≃", "≄"}, {"≅", "≇"}, {"≈", "≉"}, {"≤", "≰"}, {"≥", "≱"}, {"⊂", "⊄"}, {"⊃", "⊅"},
    {"⊆", "⊈"}, {"⊇", "⊉"}, {"∣", "∤"}, {"∥", "∦"}, {"∃", "∄"}, {"→", "↛"}, {"←", "↚"},
    {"⇒", "⇏"}, {"⇔", "⇎"}, {"↔", "↮"}, {"≺", "⊀"}, {"≻", "⊁"}, {"⊢", "⊬"}, {"⊨", "⊭"},
};

template <typename T>
const NameIndex<T>& index_by_name(std::span<const T> table) {
  static const auto* index = [&] {
    auto* m = new NameIndex<T>();
    for (const T& entry : table) m->add(entry.name, &entry);
    return m;
  }();
  return *index;
}

}  // namespace

std::span<const Symbol> all_symbols() { return kSymbols; }
std::span<const OperatorName> all_operator_names() { return kOperatorNames; }

const Symbol* find_symbol(std::string_view name) {
  return index_by_name<Symbol>(kSymbols).find(name);
}

const OperatorName* find_operator_name(std::string_view name) {
  return index_by_name<OperatorName>(kOperatorNames).find(name);
}

const Symbol* find_symbol_by_text(std::string_view text) {
  static const auto* index = [] {
    auto* m = new NameIndex<Symbol>();
    // The first entry for a character wins (\le before \leq; \Gamma before \varGamma).
    for (const Symbol& s : kSymbols) {
      if (std::string_view(s.text).size() > 1) m->add(s.text, &s);
    }
    return m;
  }();
  return index->find(text);
}

std::string_view negated(std::string_view text) {
  for (const auto& [plain, negation] : kNegations) {
    if (text == plain) return negation;
  }
  return {};
}

}  // namespace mwk::latex
