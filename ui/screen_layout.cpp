// The layout loader: one factory per widget type, each reading its own keys after those of the
// type it builds on.
#include "ui/screen_layout.h"

#include <climits>
#include <cmath>
#include <map>
#include <vector>

#include "json/reader.h"
#include "log/log.h"
#include "ui/png_image.h"
#include "ui/resource_data.h"
#include "ui/strings.h"
#include "ui/text_render.h"
#include "ui/utf16.h"

namespace ui {

namespace {


// ---- value kinds ---------------------------------------------------------------------------

const json::UnknownElement* Member(const json::Object& o, const char* key) {
    // The result points into the object, so it is valid just as long as the parsed document is.
    auto it = o.Find(key);
    return it == o.End() ? nullptr : &it->element;
}

// Like the other readers here, it leaves out untouched when the key is absent or of another kind.
// The factories rely on this: they construct a widget with its defaults and let the layout
// override some of them.
bool ReadString(const json::Object& o, const char* key, std::string& out) {
    const auto* e = Member(o, key);
    if (!e || !e->IsString()) return false;
    out = e->CastToString().Value();
    return true;
}

bool ReadBool(const json::Object& o, const char* key, bool& out) {
    const auto* e = Member(o, key);
    if (!e || !e->IsBoolean()) return false;
    out = e->CastToBoolean().Value();
    return true;
}

bool ReadDouble(const json::Object& o, const char* key, double& out) {
    const auto* e = Member(o, key);
    if (!e || !e->IsNumber()) return false;
    out = e->CastToNumber().Value();
    return true;
}

bool ReadFloat(const json::Object& o, const char* key, float& out) {
    double d = 0;
    if (!ReadDouble(o, key, d)) return false;
    out = float(d);
    return true;
}

// Truncated toward zero; out of the 32-bit range (or not a number at all) the key is ignored.
bool ReadInt(const json::Object& o, const char* key, int& out) {
    double d = 0;
    // Both bounds are exclusive because the cast drops the fraction: 2147483647.9 still becomes
    // 2147483647, while 2147483648 is refused. Casting a double beyond the int range is undefined
    // behaviour, so the test has to come before the cast.
    if (!ReadDouble(o, key, d) || !std::isfinite(d) || d <= double(INT_MIN) - 1 || d >= double(INT_MAX) + 1) {
        return false;
    }
    out = int(d);
    return true;
}

// The numbers of an array; false when the key is absent, not an array or holds a non-number.
bool ReadNumbers(const json::Object& o, const char* key, std::vector<float>& out) {
    const auto* e = Member(o, key);
    if (!e || !e->IsArray()) return false;
    // A non-number further on returns false with out partly filled, so callers use the vector only
    // after a true result.
    out.clear();
    const json::Array& a = e->CastToArray();
    for (auto it = a.Begin(); it != a.End(); ++it) {
        if (!it->IsNumber()) return false;
        out.push_back(float(it->CastToNumber().Value()));
    }
    return true;
}

// rect: the numbers fill x, y, width, height in order; extra ones are ignored, missing ones keep
// their value.
void ReadRect(const json::Object& o, const char* key, Rect& r) {
    std::vector<float> n;
    if (!ReadNumbers(o, key, n)) return;
    // With [10, 20] the loop sets x and y and leaves width and height as they were.
    float* fields[] = {&r.x, &r.y, &r.width, &r.height};
    for (size_t i = 0; i < n.size() && i < 4; ++i) *fields[i] = n[i];
}

// Boxes of exactly four numbers (more are ignored); fewer is outside the format: the key is ignored.
void ReadBox(const json::Object& o, const char* key, Rect& r) {
    std::vector<float> n;
    if (!ReadNumbers(o, key, n) || n.size() < 4) return;
    r = Rect{n[0], n[1], n[2], n[3]};
}

// colour: exactly four numbers r, g, b, a.
void ReadColor(const json::Object& o, const char* key, Color& c) {
    std::vector<float> n;
    // Stricter than ReadBox: a list of five numbers is refused here, where a box would take the
    // first four.
    if (!ReadNumbers(o, key, n) || n.size() != 4) return;
    c = Color{n[0], n[1], n[2], n[3]};
}

void ReadFlags(const json::Object& o, const char* key, std::vector<bool>& out) {
    const auto* e = Member(o, key);
    if (!e || !e->IsArray()) return;
    // Collected aside, so that a list such as [true, 1] leaves out as it was instead of half
    // replaced.
    std::vector<bool> flags;
    const json::Array& a = e->CastToArray();
    for (auto it = a.Begin(); it != a.End(); ++it) {
        if (!it->IsBoolean()) return;
        flags.push_back(it->CastToBoolean().Value());
    }
    out = flags;
}

// image: a name turned into a resource name by the asset hook and loaded through the PNG cache.
void ReadImage(const json::Object& o, const char* key, HBITMAP& out) {
    std::string name;
    // Once the key holds a string the result is stored even if the load failed, so an image that
    // cannot be loaded sets out to null.
    if (ReadString(o, key, name)) out = LoadPngCached(TranslateAsset(name));
}

const json::Object* ReadObject(const json::Object& o, const char* key) {
    const auto* e = Member(o, key);
    return e && e->IsObject() ? &e->CastToObject() : nullptr;
}

// ---- readers per type ----------------------------------------------------------------------

void ReadLayer(const json::Object& o, Layer& w) {
    // Starts from the widget's current values because ReadRect may fill just some of the four; the
    // rest are then written back unchanged.
    Rect bounds{w.x, w.y, w.width, w.height};
    ReadRect(o, "bounds", bounds);
    w.x = bounds.x;
    w.y = bounds.y;
    w.width = bounds.width;
    w.height = bounds.height;
    ReadString(o, "id", w.id);
    ReadString(o, "action", w.action);
    ReadBool(o, "visible", w.visible);
}

void ReadImageKeys(const json::Object& o, Image& w) {
    ReadLayer(o, w);
    ReadImage(o, "asset", w.image);
}

void ReadLabel(const json::Object& o, Label& w) {
    ReadLayer(o, w);
    ReadString(o, "text", w.sourceText);
    ReadColor(o, "color", w.color);
    ReadString(o, "face", w.faceOverride);
    ReadFloat(o, "size", w.size);
    ReadFlags(o, "layout", w.layout);
}

// Reads the keys shared by check boxes, radio buttons and list items. With applySelected false the
// caller has to call SetSelected itself, which a list item needs because its colours must be known
// first.
void ReadSelectable(const json::Object& o, Selectable& w, bool applySelected) {
    ReadLayer(o, w);
    // A widget without a "label" object gets no label here, which is why later users of w.label
    // test it for null.
    if (const json::Object* l = ReadObject(o, "label")) {
        w.label = new Label();
        ReadLabel(*l, *w.label);
    }
    ReadRect(o, "image_bounds", w.imageBounds);
    // Comes after the bounds, the label and the image box have been read. Populate calls Layout
    // again after it has moved a button.
    w.Layout();
    ReadImage(o, "image_bg", w.imageBackground);
    ReadImage(o, "image_selected", w.imageSelected);
    bool selected = false;
    ReadBool(o, "selected", selected);
    ReadString(o, "selector", w.selectorId);
    ReadString(o, "value", w.value);
    if (applySelected) w.SetSelected(selected);
}

Layer* MakeFrame(const json::Object& o) {
    auto* w = new Frame();
    ReadImageKeys(o, *w);
    ReadRect(o, "box", w->box);
    return w;
}

// A label with an icon: the label's keys come first, then the icon under "image", not the "asset"
// key that images and frames use.
Layer* MakeStatus(const json::Object& o) {
    auto* w = new Status();
    ReadLabel(o, *w);
    ReadColor(o, "alt_color", w->alternateColor);
    ReadImage(o, "image", w->icon);
    ReadBox(o, "image_box", w->iconBox);
    return w;
}

Layer* MakeLink(const json::Object& o) {
    auto* w = new Link();
    ReadLabel(o, *w);
    ReadColor(o, "hilight_color", w->highlightColor);
    ReadColor(o, "down_color", w->downColor);
    ReadColor(o, "visited_color", w->visitedColor);
    ReadInt(o, "state", w->state);
    ReadBool(o, "visited", w->visited);
    ReadImage(o, "image", w->icon);
    ReadBox(o, "image_box", w->iconBox);
    ReadString(o, "url", w->sourceUrl);
    return w;
}

Layer* MakeButton(const json::Object& o) {
    auto* w = new Button();
    ReadLayer(o, *w);
    ReadImage(o, "image_disabled", w->imageDisabled);
    ReadImage(o, "image_up", w->imageUp);
    ReadImage(o, "image_down", w->imageDown);
    ReadImage(o, "image_hover", w->imageHover);
    ReadInt(o, "state", w->state);
    ReadString(o, "text", w->sourceText);
    ReadString(o, "face", w->faceOverride);
    ReadFloat(o, "size", w->size);
    ReadColor(o, "text_color_disabled", w->textColorDisabled);
    ReadColor(o, "text_color_up", w->textColorUp);
    ReadColor(o, "text_color_down", w->textColorDown);
    ReadColor(o, "text_color_hover", w->textColorHover);
    return w;
}

Layer* MakeProgress(const json::Object& o) {
    auto* w = new Progress();
    ReadLayer(o, *w);
    ReadImage(o, "image_progress_empty", w->imageEmpty);
    ReadImage(o, "image_progress_full", w->imageFull);
    ReadImage(o, "image_progress_lead", w->imageLead);
    // Stored as a fraction without scaling: Progress treats 1.0 and above as full, so a
    // half-filled bar is written 0.5, not 50.
    ReadDouble(o, "percent", w->fraction);
    ReadBox(o, "lead_box", w->leadBox);
    ReadBox(o, "bar_range", w->barRange);
    return w;
}

Layer* MakeCheckbox(const json::Object& o) {
    auto* w = new Checkbox();
    ReadSelectable(o, *w, true);
    // Without a "checked" key this stays false, so the box ends up clear even if "selected" was
    // true.
    bool checked = false;
    ReadBool(o, "checked", checked);
    w->SetSelected(checked);  // "checked" decides, whatever "selected" said
    return w;
}

Layer* MakeListItem(const json::Object& o) {
    auto* w = new ListItem();
    // The false holds back the starting selection until both colours are stored below.
    ReadSelectable(o, *w, false);
    // The normal colour is the label's as read, taken before a starting selection recolours it.
    if (w->label) w->normalColor = w->label->color;
    ReadColor(o, "selected_color", w->selectedColor);
    bool selected = false;
    ReadBool(o, "selected", selected);
    w->SetSelected(selected);
    return w;
}

Layer* MakeSelector(const json::Object& o) {
    auto* w = new Selector();
    ReadLayer(o, *w);
    ReadBool(o, "multiselect", w->multiselect);
    return w;
}

Layer* MakePanel(const json::Object& o) {
    auto* w = new RadioButtonPanel();
    ReadLayer(o, *w);
    std::vector<float> n;
    // Horizontal gap first, then vertical; with fewer than two numbers both gaps keep their
    // defaults.
    if (ReadNumbers(o, "padding", n) && n.size() >= 2) {
        w->gapX = n[0];
        w->gapY = n[1];
    }
    // A copy, because the parsed document is local to BuildScreen and gone by the time Populate
    // builds buttons from the template.
    if (const json::Object* t = ReadObject(o, "radiobutton")) w->radioTemplate = std::make_unique<json::Object>(*t);
    return w;
}

// Type names must match exactly, including case. The caller gets a newly allocated widget, or null
// for an unknown type, which BuildScreen skips.
Layer* MakeByType(const std::string& type, const json::Object& o) {
    if (type == "layer") {
        auto* w = new Layer();
        ReadLayer(o, *w);
        return w;
    }
    if (type == "image") {
        auto* w = new Image();
        ReadImageKeys(o, *w);
        return w;
    }
    if (type == "frame") return MakeFrame(o);
    if (type == "label") {
        auto* w = new Label();
        ReadLabel(o, *w);
        return w;
    }
    if (type == "status") return MakeStatus(o);
    if (type == "link") return MakeLink(o);
    if (type == "button") return MakeButton(o);
    if (type == "progress") return MakeProgress(o);
    if (type == "checkbox") return MakeCheckbox(o);
    if (type == "radiobutton") return MakeRadioButton(o);
    if (type == "listitem") return MakeListItem(o);
    if (type == "selector") return MakeSelector(o);
    if (type == "radiobuttonpanel") return MakePanel(o);
    return nullptr;
}

}  // namespace

// Serves both a "radiobutton" element in a layout and Populate, which calls it once per locale
// code with the panel's template.
RadioButton* MakeRadioButton(const json::Object& o) {
    auto* w = new RadioButton();
    ReadSelectable(o, *w, true);
    return w;
}

// Works in two passes: the first creates the widgets and notes the selectors by id, the second
// links check boxes and radio buttons to them. That lets a widget name a selector that stands
// later in the layout.
void BuildScreen(Screen& screen, const std::string& layoutText) {
    json::Object document;
    try {
        json::Reader::Read(document, layoutText);
    } catch (const json::Exception&) {
        return;  // a malformed layout is an empty screen, silently
    }
    const json::UnknownElement* list = Member(document, "screen");
    if (!list || !list->IsArray()) return;

    std::map<std::string, Selector*> selectors;
    std::vector<Selectable*> linkable;  // check boxes and radio buttons
    const json::Array& elements = list->CastToArray();
    for (auto it = elements.Begin(); it != elements.End(); ++it) {
        if (!it->IsObject()) continue;
        const json::Object& element = it->CastToObject();
        // The first member alone decides the element: its name is the type and its value the
        // properties. Further members are not looked at.
        if (element.Empty() || !element.Begin()->element.IsObject()) continue;
        const std::string& type = element.Begin()->name;
        Layer* w = MakeByType(type, element.Begin()->element.CastToObject());
        if (!w) continue;
        // The type string has already picked the class in MakeByType, so these static_casts match
        // the real objects. If two selectors share an id, the later one replaces the earlier in
        // the map.
        if (type == "selector") selectors[w->id] = static_cast<Selector*>(w);
        if (type == "checkbox" || type == "radiobutton") linkable.push_back(static_cast<Selectable*>(w));
        screen.Add(w);
    }
    for (Selectable* s : linkable) {
        if (s->selectorId.empty()) continue;
        auto found = selectors.find(s->selectorId);
        if (found != selectors.end()) {
            // The factory has already applied the starting selection, so the selector is given a
            // widget whose state is set.
            s->SetSelector(found->second);
        } else {
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Reference to undefined selector id: " << s->selectorId;
        }
    }
}

// Creates one radio button per code from the template, adds them to the screen, then places them
// row by row inside the panel's width, starting at its top left corner.
void RadioButtonPanel::Populate(Screen& screen, const std::vector<std::string>& codes,
                                const std::map<std::string, std::string>& names) {
    if (codes.empty() || !radioTemplate) return;
    std::vector<RadioButton*> buttons;
    for (const std::string& code : codes) {
        RadioButton* b = MakeRadioButton(*radioTemplate);
        b->selector = &selector;  // points at the panel's selector without joining its members
        b->value = code;
        if (b->label) {
            auto name = names.find(code);
            // A code without a display name shows the code itself.
            b->label->sourceText = name != names.end() ? name->second : code;
        }
        buttons.push_back(b);
        screen.widgets.push_back(b);
        // Registered under the code, not under an id from the template, because LoadScreen passes
        // the code to Find.
        screen.byId[code] = b;
    }
    // The buttons come from one template, so the first one's size stands for all of them.
    const float w0 = buttons.front()->width;
    const float h0 = buttons.front()->height;
    // A divisor of zero or less (a zero-width template without a gap) gives one column.
    const float divisor = w0 + gapX;
    // n buttons need n * w0 + (n - 1) * gapX, which fits while n <= (width + gapX) / (w0 + gapX).
    // For a width of 320, buttons of 100 and a gap of 10 this is 330 / 110 = 3.
    int columns = divisor > 0 ? int((width + gapX) / divisor) : 1;
    // A panel narrower than one button still gets a column.
    if (columns < 1) columns = 1;
    float px = x, py = y;
    int column = 0;
    for (RadioButton* b : buttons) {
        b->x = px;
        b->y = py;
        // The position has changed since the factory's Layout call, so the button's parts have to
        // be arranged again.
        b->Layout();
        // With 3 columns the third button resets column to 0, and the fourth starts at the panel's
        // left edge, one button height plus gapY lower.
        if (++column < columns) {
            px += gapX + w0;
        } else {
            column = 0;
            px = x;
            py += gapY + h0;
        }
    }
}

std::string LoadScreenJson(const std::string& resourceName) {
    DWORD size = 0;
    std::u16string name = Utf8ToUtf16(resourceName + ".json");
    const void* data = LoadResourceData(nullptr, name.c_str(), "JSON", &size);
    if (!data) return std::string();
    // The length is passed explicitly because resource data need not end in a zero byte.
    return std::string(static_cast<const char*>(data), size);
}

// Just looks the resource up without parsing it, so a malformed layout still counts as present.
bool InterstitialScreenExists() {
    DWORD size = 0;
    return LoadResourceData(nullptr, u"screen.interstitial.json", "JSON", &size) != nullptr;
}

// Builds the screen from its layout, then gives the language screen its extra step: Populate makes
// the buttons, and the loop after it sets their fonts. The loop finds the buttons by locale code,
// so it has to run second.
Screen* LoadScreen(const std::string& name) {
    const std::string resourceName = "screen." + name;
    auto* screen = new Screen();
    screen->name = resourceName;
    BuildScreen(*screen, LoadScreenJson(resourceName));
    if (name == "language") {
        // A missing "panel", or one of another type, gives null here, and the screen is returned
        // as the layout described it.
        auto* panel = dynamic_cast<RadioButtonPanel*>(screen->Find("panel"));
        if (panel) {
            const auto& codes = Bootstrapper::Strings::LocaleCodes();
            panel->Populate(*screen, codes, Bootstrapper::Strings::DisplayNames());
            for (const std::string& code : codes) {
                auto* button = dynamic_cast<RadioButton*>(screen->Find(code));
                if (!button || !button->label) continue;
                std::string face = Bootstrapper::Strings::GetLocaleFontFace(code.c_str());
                // Replaces any face the template's label had, with the default face for a locale
                // that names none.
                button->label->faceOverride = face.empty() ? g_defaultFontFace : face;
            }
        }
    }
    return screen;
}

}  // namespace ui
