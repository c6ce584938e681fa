// The selection widgets: check boxes, radio buttons and list items (ui::Selectable), the group
// that keeps one or several of them selected (ui::Selector), and the radio-button panel that the
// language screen fills from a template.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/elements.h"
#include "ui/widgets.h"

namespace ui {

class Selector;

class Selectable : public Layer {
public:
    ~Selectable() override;

    // Background image, then the selected image when selected (both in the image bounds), then
    // the label.
    void Draw(HDC dc) override;
    void Refresh() override;
    void AppendLook(std::string& look) override;
    // On a change: selected = value, the own change callback, then the selector's notification.
    virtual void SetSelected(bool value);
    // Remembers the selector; joins its members and notifies it (so a selected one registers).
    void SetSelector(Selector* s);
    // Image bounds and label from relative to absolute, growing the bounds over both.
    void Layout();

    std::string value;
    std::string selectorId;
    Rect imageBounds;
    std::function<void(Selectable*)> changeCallback;
    Selector* selector = nullptr;
    HBITMAP imageBackground = nullptr;
    HBITMAP imageSelected = nullptr;
    Label* label = nullptr;  // owned
    bool selected = false;
};

class Checkbox : public Selectable {
public:
    void OnClick() override { SetSelected(!selected); }
};

// A radio button only selects: a click on a selected one changes nothing.
class RadioButton : public Selectable {
public:
    void OnClick() override {
        if (!selected) SetSelected(true);
    }
};

class ListItem : public Selectable {
public:
    void OnClick() override {
        if (!selected) SetSelected(true);
    }
    // The label shows the selected colour while selected, the normal colour otherwise.
    void SetSelected(bool value) override;

    Color normalColor = kDefaultTextColor;
    Color selectedColor = kDefaultTextColor;
};

class Selector : public Layer {
public:
    // Single choice: deselects the others from the end of the selected list, then appends s.
    void OnSelectableChanged(Selectable* s);

    std::function<void(Selectable*)> changeCallback;
    bool multiselect = false;
    std::vector<Selectable*> members;
    std::vector<Selectable*> selected;
};

class Screen;

class RadioButtonPanel : public Layer {
public:
    bool IsInteractive() override { return false; }

    // Makes one radio button per code from the template (value = code, label = the display name
    // or the code), all pointing at the embedded selector without joining it, appends them to the
    // screen (by id under their code) and lays them out on a grid. Nothing when codes is empty or
    // the panel has no template.
    void Populate(Screen& screen, const std::vector<std::string>& codes,
                  const std::map<std::string, std::string>& names);

    std::unique_ptr<json::Object> radioTemplate;
    Selector selector;
    float gapX = 0;
    float gapY = 0;
};

}  // namespace ui
