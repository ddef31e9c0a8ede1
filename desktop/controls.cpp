// Controls over GTK+ 2. See controls.h for the interface.
#include "desktop/controls.h"

#include "desktop/caption_fit.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
struct ControlRecord {
  GtkWidget* widget = nullptr;  // main widget; null when the slot is empty
  GtkWidget* outer = nullptr;   // placed widget when it is not the main one
  ControlKind kind = ControlKind::Button;
  // The place and size the caller gave, in reference pixels, for placing the
  // control anew when the display's scale changes.
  int x = 0, y = 0, width = 0, height = 0;
  bool fitted = false;      // its caption is fitted to its box
  int fitGroup = 0;         // fitted in one size with the others of its group; 0 alone
  bool fitTooltip = false;  // the fitting cut the caption and set a tooltip
  // What assistive technologies are told, given to the control's accessible
  // when one is made (AccessibleMade): its name, the label that names it,
  // and for a label the controls it names.
  bool named = false;
  std::string accessibleName;
  int labelledBy = -1;  // none
  std::vector<int> labelFor;
};

constexpr int kInitialSlots = 16;
constexpr int kGrowth = 16;
constexpr const char* kControlKey = "zanfi-control";        // a control's number, on its main widget
constexpr const char* kAccessibleKey = "zanfi-accessible";  // its accessible, once made

// The kinds of widget whose accessibles are made through the controls'
// factories: every kind but the frame, which is named by its caption alone.
// GtkWidget's types are functions, so the table is filled at the start.
constexpr int kAccessibleKinds = 4;

struct AccessibleFactories {
  bool installed = false;
  GType widgetTypes[kAccessibleKinds] = {};
  AtkObjectFactory* prior[kAccessibleKinds] = {};  // the factory each kind had before, which makes the object
  std::vector<GtkWidget*> making;                  // widgets whose accessibles are being made, innermost last
};

struct ControlsState {
  std::vector<ControlRecord> table;
  GtkWidget* container = nullptr;   // where new controls go
  int themeIndicator = 0;           // the theme's check box size, read once; 0 until then
  std::vector<int> indicatorSizes;  // the check box sizes whose rc style GTK has parsed
  int lastFitGroup = 0;             // the number of the latest group of captions fitted together
  AccessibleFactories accessibles;
};

ControlsState g_controls;

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
ControlRecord* Find(int id) {
  auto& table = g_controls.table;
  if (id < 0 || static_cast<size_t>(id) >= table.size()) return nullptr;
  ControlRecord* record = &table[id];
  return record->widget != nullptr ? record : nullptr;
}

// The slot for `id`, grown into existence; a control already under that
// number is destroyed first, so that creating under a used number replaces it.
ControlRecord* TakeSlot(int id) {
  auto& table = g_controls.table;
  if (static_cast<size_t>(id) >= table.size()) table.resize(id + kGrowth);
  ControlRecord& record = table[id];
  if (record.widget != nullptr) gtk_widget_destroy(record.outer != nullptr ? record.outer : record.widget);
  return &table[id];
}

int WindowNumberAbove(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (top == nullptr || !GTK_WIDGET_TOPLEVEL(top)) return -1;
  return WindowNumberOf(top);
}

int IdOf(gpointer data) { return GPOINTER_TO_INT(data); }

void PostControlEvent(GtkWidget* widget, gpointer data, int subtype) {
  EventPost(ControlEvent, IdOf(data), WindowNumberAbove(widget), subtype);
}

// ---------------------------------------------------------------------------
// Signal handlers
// ---------------------------------------------------------------------------
void OnClicked(GtkWidget* widget, gpointer data) {
  // A click that lands after the window was asked to close is dropped, so the
  // close request stays the newest event and is handed out first.
  if (EventNewestCode() == CloseRequest) return;
  PostControlEvent(widget, data, Clicked);
}

void OnChanged(GtkWidget* widget, gpointer data) { PostControlEvent(widget, data, TextChanged); }

gboolean OnFocusIn(GtkWidget* widget, GdkEventFocus*, gpointer data) {
  PostControlEvent(widget, data, FocusGained);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer data) {
  PostControlEvent(widget, data, FocusLost);
  return FALSE;
}

void OnDestroy(GtkWidget* widget, gpointer data) {
  auto& table = g_controls.table;
  const int id = IdOf(data);
  if (id >= 0 && static_cast<size_t>(id) < table.size() && table[id].widget == widget) table[id] = ControlRecord{};
}

GtkWidget* InnerLabel(GtkWidget* button) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  return child != nullptr && GTK_IS_LABEL(child) ? child : nullptr;
}

// GTK draws a check box's square at the theme's size in pixels whatever the
// text size; at a larger scale it is drawn larger by the same factor, as the
// box around it is. A style property can only be set through an rc style,
// and GTK keeps every rc string it is given and parses all of them again at
// each change of the dpi or the font. So each size is given once, as a style
// bound to a widget name, and a check box takes the name of the size it
// needs: a change of scale then costs the same however many came before it.
void SizeCheckIndicator(GtkWidget* box) {
  constexpr const char* kPrefix = "zanfi-check-";
  if (g_controls.themeIndicator == 0) {
    gint size = 0;
    gtk_widget_style_get(box, "indicator-size", &size, nullptr);
    if (size <= 0) return;
    g_controls.themeIndicator = size;
  }
  const int wanted = ToolkitScaled(g_controls.themeIndicator);
  const char* current = gtk_widget_get_name(box);
  if (wanted == g_controls.themeIndicator) {
    if (g_str_has_prefix(current, kPrefix)) gtk_widget_set_name(box, nullptr);
    return;
  }
  const std::string name = kPrefix + std::to_string(wanted);
  if (name == current) return;
  auto& sizes = g_controls.indicatorSizes;
  if (std::find(sizes.begin(), sizes.end(), wanted) == sizes.end()) {
    const std::string rc = "style \"" + name + "\" { GtkCheckButton::indicator-size = " + std::to_string(wanted) +
                           " }\nwidget \"*." + name + "\" style \"" + name + "\"\n";
    gtk_rc_parse_string(rc.c_str());
    sizes.push_back(wanted);
  }
  gtk_widget_set_name(box, name.c_str());
}

GtkWidget* CaptionLabel(const ControlRecord& record);
PangoFontDescription* CurrentFont(GtkWidget* label);

// The widget that draws a control's text: its caption's label, or a field.
GtkWidget* TextWidget(const ControlRecord& record) {
  return record.kind == ControlKind::Field ? record.widget : CaptionLabel(record);
}

// Where the screen caps the display's scale, the text is drawn smaller than
// GTK's font by the same factor as the boxes, so that it keeps its
// proportion to them. Fitted captions get their font from the fitting.
void ScaleText(const ControlRecord& record) {
  GtkWidget* text = TextWidget(record);
  if (text == nullptr) return;
  CaptionTextSize(text, 0);
  const double factor = ToolkitTextFactor();
  if (factor == 1.0) return;
  PangoFontDescription* font = CurrentFont(text);
  CaptionTextSize(text, int(std::lround(pango_font_description_get_size(font) * factor)));
  pango_font_description_free(font);
}

void OnScaleChanged();

// ---------------------------------------------------------------------------
// Accessibles made when first asked for
// ---------------------------------------------------------------------------
// A screen reader asks for a control's accessible when it walks the window
// or follows the focus, and most starts have none. So the names and
// relations are kept with the controls and given to an accessible as it is
// made: each kind's accessible factory, ATK's own hook for making them, is
// one of ours that has the factory it replaces make the object and then
// dresses it. Other widgets of the same kinds (a dialog's) are made as
// before.
void DressAccessible(GtkWidget* widget, AtkObject* accessible);

template <int Kind>
AtkObject* MakeAccessible(GObject* object) {
  AtkObject* accessible = atk_object_factory_create_accessible(g_controls.accessibles.prior[Kind], object);
  if (accessible != nullptr && GTK_IS_WIDGET(object)) DressAccessible(GTK_WIDGET(object), accessible);
  return accessible;
}

template <int Kind>
GType AccessibleType() {
  return atk_object_factory_get_accessible_type(g_controls.accessibles.prior[Kind]);
}

template <int Kind>
void FactoryClassInit(gpointer klass, gpointer) {
  AtkObjectFactoryClass* factory = ATK_OBJECT_FACTORY_CLASS(klass);
  factory->create_accessible = MakeAccessible<Kind>;
  factory->get_accessible_type = AccessibleType<Kind>;
}

template <int Kind>
void InstallFactory(AtkRegistry* registry, GType widgetType, const char* name) {
  AccessibleFactories& a = g_controls.accessibles;
  a.widgetTypes[Kind] = widgetType;
  // A factory of the kind's own, not the registry's: the registry frees the
  // one it made of a type it no longer hands out, references or not.
  const GType prior = atk_registry_get_factory_type(registry, widgetType);
  a.prior[Kind] =
      prior != G_TYPE_INVALID ? ATK_OBJECT_FACTORY(g_object_new(prior, nullptr)) : atk_no_op_object_factory_new();
  const GType factoryType =
      g_type_register_static_simple(ATK_TYPE_OBJECT_FACTORY, name, sizeof(AtkObjectFactoryClass),
                                    FactoryClassInit<Kind>, sizeof(AtkObjectFactory), nullptr, GTypeFlags(0));
  atk_registry_set_factory_type(registry, widgetType, factoryType);
}

// After the toolkit's start, which loads the accessibility modules and
// their factories.
void InstallAccessibleFactories() {
  if (g_controls.accessibles.installed) return;
  g_controls.accessibles.installed = true;
  AtkRegistry* registry = atk_get_default_registry();
  InstallFactory<0>(registry, GTK_TYPE_BUTTON, "ZanfiButtonAccessibleFactory");
  InstallFactory<1>(registry, GTK_TYPE_CHECK_BUTTON, "ZanfiCheckBoxAccessibleFactory");
  InstallFactory<2>(registry, GTK_TYPE_ENTRY, "ZanfiFieldAccessibleFactory");
  InstallFactory<3>(registry, GTK_TYPE_LABEL, "ZanfiLabelAccessibleFactory");
}

bool BeingMade(GtkWidget* widget) {
  const auto& making = g_controls.accessibles.making;
  return std::find(making.begin(), making.end(), widget) != making.end();
}

// Ties a control to its label both ways. The other end's accessible is made
// for it, unless it is the one being made further out, which ties the two
// itself once made.
void Tie(AtkObject* control, AtkObject* label) {
  atk_object_add_relationship(control, ATK_RELATION_LABELLED_BY, label);
  atk_object_add_relationship(label, ATK_RELATION_LABEL_FOR, control);
}

void DressAccessible(GtkWidget* widget, AtkObject* accessible) {
  g_object_set_data(G_OBJECT(widget), kAccessibleKey, accessible);
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kControlKey));
  ControlRecord* record = Find(id);
  // A control's accessible asked for before its record is filled (as it is
  // put in) is dressed as the names are given.
  if (record == nullptr || record->widget != widget) return;
  if (record->named) atk_object_set_name(accessible, record->accessibleName.c_str());
  g_controls.accessibles.making.push_back(widget);
  if (ControlRecord* label = Find(record->labelledBy); label != nullptr && !BeingMade(label->widget))
    Tie(accessible, gtk_widget_get_accessible(label->widget));
  // Copied: making another accessible may grow the table.
  const std::vector<int> named = record->labelFor;
  for (int other : named)
    if (ControlRecord* control = Find(other); control != nullptr && !BeingMade(control->widget))
      Tie(gtk_widget_get_accessible(control->widget), accessible);
  g_controls.accessibles.making.pop_back();
}

WidgetHandle Create(ControlKind kind, int id, int x, int y, int width, int height, const std::string& text) {
  if (id < 0 || g_controls.container == nullptr) return nullptr;

  GtkWidget* widget = nullptr;
  GtkWidget* outer = nullptr;
  switch (kind) {
    case ControlKind::Button:
      widget = gtk_button_new_with_label("");
      break;
    case ControlKind::CheckBox:
      widget = gtk_check_button_new_with_label("");
      break;
    case ControlKind::Frame:
      widget = gtk_frame_new(nullptr);
      break;
    case ControlKind::Field:
      widget = gtk_entry_new();
      break;
    case ControlKind::Label:
      widget = gtk_label_new("");
      outer = gtk_event_box_new();
      if (widget == nullptr || outer == nullptr) {
        // Never placed: drop the floating references.
        if (widget != nullptr) g_object_unref(g_object_ref_sink(widget));
        if (outer != nullptr) g_object_unref(g_object_ref_sink(outer));
        return nullptr;
      }
      break;
  }
  if (widget == nullptr) return nullptr;

  if (kind == ControlKind::Label) {
    // No window of its own: the label is drawn on the container, and a
    // click on it reports nothing. Set before the box is put, as putting it
    // into the realized container realizes it, and a change of its window
    // afterwards realizes it once more.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(outer), FALSE);
    gtk_container_add(GTK_CONTAINER(outer), widget);
    gtk_misc_set_alignment(GTK_MISC(widget), 0.0f, 0.5f);
  }
  ControlRecord* record = TakeSlot(id);
  GtkWidget* placed = outer != nullptr ? outer : widget;
  gtk_widget_set_size_request(placed, ToolkitScaled(width), ToolkitScaled(height));
  gtk_fixed_put(GTK_FIXED(g_controls.container), placed, ToolkitScaled(x), ToolkitScaled(y));

  gpointer tag = GINT_TO_POINTER(id);
  switch (kind) {
    case ControlKind::Button:
    case ControlKind::CheckBox:
      g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), tag);
      break;
    case ControlKind::Frame:
      gtk_frame_set_shadow_type(GTK_FRAME(widget), GTK_SHADOW_ETCHED_IN);
      break;
    case ControlKind::Field:
      // A path copied from a terminal often ends in a line end, which would
      // stay in the field unseen and make the path name no file: a paste
      // keeps its first line only. A text set by the program keeps its line
      // breaks; the settings file cuts a value at the first of them.
      g_object_set(widget, "truncate-multiline", TRUE, nullptr);
      g_signal_connect(widget, "changed", G_CALLBACK(OnChanged), tag);
      g_signal_connect(widget, "focus-in-event", G_CALLBACK(OnFocusIn), tag);
      g_signal_connect(widget, "focus-out-event", G_CALLBACK(OnFocusOut), tag);
      break;
    case ControlKind::Label:
      break;
  }

  *record = ControlRecord{};
  g_object_set_data(G_OBJECT(widget), kControlKey, GINT_TO_POINTER(id));
  record->widget = widget;
  record->outer = outer;
  record->kind = kind;
  record->x = x;
  record->y = y;
  record->width = width;
  record->height = height;
  if (kind == ControlKind::CheckBox) SizeCheckIndicator(widget);
  if (!text.empty()) ControlSetText(id, text);
  if (kind != ControlKind::Frame || text.empty()) ScaleText(*record);  // a frame's caption did it

  gtk_widget_show_all(placed);
  gtk_widget_realize(widget);
  g_signal_connect(widget, "destroy", G_CALLBACK(OnDestroy), tag);
  // Draw the control at once in a window already on show; one still to be
  // shown is sized and drawn once, with all of its controls, as it shows.
  if (WindowShown(WindowNumberAbove(placed))) ToolkitRunPending();
  return widget;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table and container
// ---------------------------------------------------------------------------
void ControlsInit() {
  g_controls.table.assign(kInitialSlots, ControlRecord{});
  InstallAccessibleFactories();
  ToolkitWatchScale(OnScaleChanged);
  if (g_controls.container != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(g_controls.container), reinterpret_cast<gpointer*>(&g_controls.container));
  g_controls.container = nullptr;
}

WidgetHandle ControlContainerSelect(WidgetHandle window) {
  if (window == nullptr) return nullptr;
  GtkWidget* container = WindowContainerOf(window);
  if (container == nullptr) {
    GtkWidget* box = WindowContentBoxOf(window);
    if (box == nullptr) return nullptr;
    container = gtk_fixed_new();
    if (container == nullptr) return nullptr;
    gtk_fixed_set_has_window(GTK_FIXED(container), TRUE);
    gtk_widget_show(container);
    gtk_box_pack_start(GTK_BOX(box), container, TRUE, TRUE, 0);
    WindowContainerSet(window, container);
  }
  // The container goes with its window; a control created after that must
  // find no container rather than a destroyed one.
  if (g_controls.container != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(g_controls.container), reinterpret_cast<gpointer*>(&g_controls.container));
  g_controls.container = container;
  g_object_add_weak_pointer(G_OBJECT(container), reinterpret_cast<gpointer*>(&g_controls.container));
  return container;
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------
WidgetHandle ButtonCreate(int id, int x, int y, int width, int height, const std::string& text) {
  return Create(ControlKind::Button, id, x, y, width, height, text);
}
WidgetHandle CheckBoxCreate(int id, int x, int y, int width, int height, const std::string& text) {
  return Create(ControlKind::CheckBox, id, x, y, width, height, text);
}
WidgetHandle FrameCreate(int id, int x, int y, int width, int height, const std::string& text) {
  return Create(ControlKind::Frame, id, x, y, width, height, text);
}
WidgetHandle FieldCreate(int id, int x, int y, int width, int height, const std::string& text) {
  return Create(ControlKind::Field, id, x, y, width, height, text);
}
WidgetHandle LabelCreate(int id, int x, int y, int width, int height, const std::string& text) {
  return Create(ControlKind::Label, id, x, y, width, height, text);
}

// ---------------------------------------------------------------------------
// Operations by number
// ---------------------------------------------------------------------------
void ControlSetText(int id, const std::string& text) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return;
  const std::string utf8 = TextToToolkit(text);
  switch (record->kind) {
    case ControlKind::Button:
    case ControlKind::CheckBox:
      if (GtkWidget* label = InnerLabel(record->widget)) gtk_label_set_text(GTK_LABEL(label), utf8.c_str());
      break;
    case ControlKind::Frame:
      // An empty caption leaves no gap in the frame's line. The caption is
      // a new label, which takes the text's scale anew.
      gtk_frame_set_label(GTK_FRAME(record->widget), utf8.empty() ? nullptr : utf8.c_str());
      ScaleText(*record);
      break;
    case ControlKind::Field:
      gtk_entry_set_text(GTK_ENTRY(record->widget), utf8.c_str());
      break;
    case ControlKind::Label:
      gtk_label_set_text(GTK_LABEL(record->widget), utf8.c_str());
      break;
  }
}

std::string ControlGetText(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return std::string();
  switch (record->kind) {
    case ControlKind::Button:
    case ControlKind::CheckBox: {
      GtkWidget* label = InnerLabel(record->widget);
      return label != nullptr ? TextFromToolkit(gtk_label_get_text(GTK_LABEL(label))) : std::string();
    }
    case ControlKind::Frame:
      return TextFromToolkit(gtk_frame_get_label(GTK_FRAME(record->widget)));
    case ControlKind::Field:
      return TextFromToolkit(gtk_entry_get_text(GTK_ENTRY(record->widget)));
    case ControlKind::Label:
      return TextFromToolkit(gtk_label_get_text(GTK_LABEL(record->widget)));
  }
  return std::string();
}

void ControlSetState(int id, int value) {
  ControlRecord* record = Find(id);
  if (record == nullptr || record->kind != ControlKind::CheckBox) return;
  // GTK emits "clicked" only when the state changes, so a change from the
  // program reports exactly like a click by the user.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(record->widget), value != 0);
}

int ControlGetState(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr || record->kind != ControlKind::CheckBox) return 0;
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(record->widget)) ? 1 : 0;
}

void ControlDisable(int id, int value) {
  if (ControlRecord* record = Find(id)) gtk_widget_set_sensitive(record->widget, value == 0);
}

WidgetHandle ControlWidget(int id) {
  ControlRecord* record = Find(id);
  return record != nullptr ? record->widget : nullptr;
}

WidgetHandle ControlPlacedWidget(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return nullptr;
  return record->outer != nullptr ? record->outer : record->widget;
}

// ---------------------------------------------------------------------------
// Readability and accessibility
// ---------------------------------------------------------------------------
namespace {

// The GtkLabel that draws a control's caption, if it has one.
GtkWidget* CaptionLabel(const ControlRecord& record) {
  switch (record.kind) {
    case ControlKind::Label:
      return record.widget;
    case ControlKind::Button:
    case ControlKind::CheckBox:
      return InnerLabel(record.widget);
    case ControlKind::Frame:
      return gtk_frame_get_label_widget(GTK_FRAME(record.widget));
    case ControlKind::Field:
      return nullptr;
  }
  return nullptr;
}

int LayoutWidth(GtkWidget* label, const PangoFontDescription* font) {
  PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
  pango_layout_set_font_description(layout, font);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return width;
}

// The font the text is drawn in, its fitted size included.
PangoFontDescription* CurrentFont(GtkWidget* label) { return CaptionTextFont(label); }

// The control's accessible if one has been made, without making one.
AtkObject* AccessibleMadeFor(int id) {
  GtkWidget* widget = ControlWidget(id);
  return widget != nullptr ? static_cast<AtkObject*>(g_object_get_data(G_OBJECT(widget), kAccessibleKey)) : nullptr;
}

}  // namespace

int ControlTextRoom(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return 0;
  GtkWidget* placed = record->outer != nullptr ? record->outer : record->widget;
  int width = 0, height = 0;
  gtk_widget_get_size_request(placed, &width, &height);
  if (record->kind == ControlKind::Label) {
    GtkWidget* label = record->widget;
    return width - 2 * GTK_MISC(label)->xpad;
  }
  return width;
}

int ControlTextWidth(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return 0;
  GtkWidget* label = CaptionLabel(*record);
  if (label == nullptr) return 0;
  // With an ellipsis the label draws only what fits.
  if (gtk_label_get_ellipsize(GTK_LABEL(label)) != PANGO_ELLIPSIZE_NONE) {
    gtk_widget_ensure_style(label);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), &width, &height);
    return width;
  }
  PangoFontDescription* font = CurrentFont(label);
  const int width = LayoutWidth(label, font);
  pango_font_description_free(font);
  return width;
}

double ControlFontPoints(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return 0;
  GtkWidget* label = CaptionLabel(*record);
  if (label == nullptr) label = record->widget;
  PangoFontDescription* font = CurrentFont(label);
  const double points = double(pango_font_description_get_size(font)) / PANGO_SCALE;
  pango_font_description_free(font);
  return points;
}

namespace {

// Fits captions in one size: the largest, in half-point steps from the
// style's font down to the floor, at which every one of them fits. At a
// capped scale the sizes and steps shrink with the text (ToolkitTextFactor).
void FitTogether(const std::vector<int>& ids) {
  std::vector<ControlRecord*> records;
  std::vector<FittedCaption> captions;
  for (int id : ids) {
    ControlRecord* record = Find(id);
    if (record == nullptr || record->kind != ControlKind::Label) continue;
    GtkWidget* tipped = record->outer != nullptr ? record->outer : record->widget;
    if (record->fitTooltip) gtk_widget_set_tooltip_text(tipped, nullptr);
    record->fitTooltip = false;
    record->fitted = true;
    records.push_back(record);
    captions.push_back(FittedCaption{record->widget, tipped, ControlTextRoom(id)});
  }
  const std::vector<bool> cut = CaptionFit(captions, ToolkitTextFactor(), ControlFitFloorPoints);
  for (size_t i = 0; i < records.size(); ++i) records[i]->fitTooltip = cut[i];
}

}  // namespace

void ControlFitText(int id) {
  ControlRecord* record = Find(id);
  if (record == nullptr || record->kind != ControlKind::Label) return;
  record->fitGroup = 0;
  FitTogether({id});
}

void ControlFitTogether(const int* ids, int count) {
  const int group = ++g_controls.lastFitGroup;
  std::vector<int> members;
  for (int i = 0; i < count; ++i) {
    ControlRecord* record = Find(ids[i]);
    if (record == nullptr || record->kind != ControlKind::Label) continue;
    record->fitGroup = group;
    members.push_back(ids[i]);
  }
  FitTogether(members);
}

namespace {

// The display's scale or GTK's font changed: every control takes its place
// and size at the new scale, its text its new size, and fitted captions are
// fitted again, a group together. Texts, states, the enabled states and the
// focus are the widgets' own and stay.
void OnScaleChanged() {
  auto& table = g_controls.table;
  std::vector<int> groups;
  for (ControlRecord& record : table) {
    if (record.widget == nullptr) continue;
    GtkWidget* placed = record.outer != nullptr ? record.outer : record.widget;
    GtkWidget* parent = gtk_widget_get_parent(placed);
    if (parent != nullptr && GTK_IS_FIXED(parent))
      gtk_fixed_move(GTK_FIXED(parent), placed, ToolkitScaled(record.x), ToolkitScaled(record.y));
    gtk_widget_set_size_request(placed, ToolkitScaled(record.width), ToolkitScaled(record.height));
    if (record.kind == ControlKind::CheckBox) SizeCheckIndicator(record.widget);
    if (!record.fitted) ScaleText(record);
  }
  for (size_t id = 0; id < table.size(); ++id) {
    const ControlRecord& record = table[id];
    if (record.widget == nullptr || !record.fitted) continue;
    if (record.fitGroup == 0) {
      FitTogether({int(id)});
    } else if (std::find(groups.begin(), groups.end(), record.fitGroup) == groups.end()) {
      groups.push_back(record.fitGroup);
      std::vector<int> members;
      for (size_t other = id; other < table.size(); ++other)
        if (table[other].widget != nullptr && table[other].fitGroup == record.fitGroup) members.push_back(int(other));
      FitTogether(members);
    }
  }
}

}  // namespace

void ControlSetAccessibleName(int id, const std::string& name) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return;
  record->named = true;
  record->accessibleName = TextToToolkit(name);
  if (AtkObject* accessible = AccessibleMadeFor(id)) atk_object_set_name(accessible, record->accessibleName.c_str());
}

void ControlSetLabelledBy(int id, int labelId) {
  ControlRecord* record = Find(id);
  ControlRecord* label = Find(labelId);
  if (record == nullptr || label == nullptr) return;
  record->labelledBy = labelId;
  if (std::find(label->labelFor.begin(), label->labelFor.end(), id) == label->labelFor.end())
    label->labelFor.push_back(id);
  ControlSetAccessibleName(id, ControlGetText(labelId));
  // Where either end is already known to a screen reader, the tie is made
  // now; otherwise as the first of them is asked for.
  if (AccessibleMadeFor(id) != nullptr || AccessibleMadeFor(labelId) != nullptr) {
    AtkObject* accessible = gtk_widget_get_accessible(record->widget);
    AtkObject* labelAccessible = gtk_widget_get_accessible(label->widget);
    atk_object_add_relationship(accessible, ATK_RELATION_LABELLED_BY, labelAccessible);
    atk_object_add_relationship(labelAccessible, ATK_RELATION_LABEL_FOR, accessible);
  }
}

void ControlSetTooltip(int id, const std::string& text) {
  ControlRecord* record = Find(id);
  if (record == nullptr) return;
  gtk_widget_set_tooltip_text(record->outer != nullptr ? record->outer : record->widget, TextToToolkit(text).c_str());
}

void ControlsSetFocusOrder(const int* ids, int count) {
  if (g_controls.container == nullptr) return;
  GList* chain = nullptr;
  for (int i = 0; i < count; ++i)
    if (GtkWidget* placed = ControlPlacedWidget(ids[i])) chain = g_list_append(chain, placed);
  gtk_container_set_focus_chain(GTK_CONTAINER(g_controls.container), chain);
  g_list_free(chain);
}
