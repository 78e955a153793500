/*
 * Builds the main window's controls at fixed dialog-unit rectangles, forwards operator input to
 * the controller and keeps every widget in step with the controller's dialog model. The
 * constructor builds the controls, connects their signals and copies the whole model into them
 * once. Only after that does it register as the model's observer, so later callbacks update a
 * single control, the device list, the progress, the transfer line or the log. Each input widget
 * is recorded twice: in m_controls by id, for lookup and mirroring, and in m_anchors with its
 * default pixel rectangle, so that resizeEvent rebuilds every geometry from that base. An
 * application-wide event filter swallows Enter and Escape for this window and turns F1 into the
 * About command.
 */
#include "ui/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QTreeWidget>
#include <algorithm>
#include <functional>

#include "app/ControlIds.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/TransferFigures.h"
#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"
#include "ui/KeyEdit.h"
#include "ui/LogBoxView.h"

namespace mirelo {

namespace {

// Point size of the controls' face; the layout face is measured one point larger.
constexpr int kPointSize = 8;
// Default window size in dialog units; BuildControls converts it to the starting and minimum pixel
// size.
constexpr int kWidthUnits = 323;
constexpr int kHeightUnits = 444;
// Floor for the Address column's width, and the padding added to an address's measured width.
constexpr int kAddressColumnPx = 100;
constexpr int kColumnPaddingPx = 12;

QString Text(const std::string& text) { return QString::fromStdString(text); }

// True only for a key press of Return, keypad Enter or Escape. The event type is checked first, so
// the cast to QKeyEvent is made only on key presses.
bool IsEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

}  // namespace

// The controls show an 8-point face. This system's sans face runs wider than the face the
// layout was drawn for, so the dialog units are measured on the same face one point larger,
// which gives every text the room it had there.
QFont MainWindow::ControlFont() {
    QFont font = QApplication::font();
    font.setPointSize(kPointSize);
    return font;
}

QFont MainWindow::LayoutFont() {
    QFont font = ControlFont();
    font.setPointSize(kPointSize + 1);
    return font;
}

// m_units is built from the layout face before the body runs, because BuildControls converts every
// rectangle through it. The model is mirrored before SetObserver, so the window starts with the
// model's full state and change callbacks arrive only once all widgets exist.
MainWindow::MainWindow(COTAUpdateToolDlg& dlg) : m_dlg(dlg), m_units(LayoutFont()) {
    setFont(ControlFont());
    setWindowTitle(QString::fromUtf8(DialogModel::kTitle));
    setWindowIcon(AppIcon());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    BuildControls();
    ConnectInput();
    MirrorModel();
    m_dlg.Model().SetObserver(this);
    // As an application-level filter it sees key presses before any child widget, so eventFilter
    // can drop Enter and Escape even inside the line edits and the list.
    qApp->installEventFilter(this);
}

// Undoes both registrations made by the constructor, so neither the application nor the model
// calls into a destroyed window.
MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    m_dlg.Model().SetObserver(nullptr);
}

// The rectangle is converted to pixels once. resizeEvent always starts from this stored base, so
// repeated resizes never add up offsets.
void MainWindow::Anchored(QWidget* widget, QRect base, Across across, Band band) {
    const QRect pixels = m_units.Rect(base.x(), base.y(), base.width(), base.height());
    widget->setGeometry(pixels);
    m_anchors.push_back({widget, pixels, across, band});
}

void MainWindow::BuildControls() {
    const DialogUnits& du = m_units;
    // Example: an average character width of 8 px and a height of 16 px make both units 2 px, so
    // the default size is 646 by 888 pixels. The window can grow from there but never shrink below
    // it.
    m_defaultSize = QSize(du.X(kWidthUnits), du.Y(kHeightUnits));
    setMinimumSize(m_defaultSize);
    resize(m_defaultSize);

    // The group boxes and labels first, so that they lie beneath the controls they frame.
    const struct {
        const char* text;
        int x, y, width, height;
    } groups[] = {
        {"Application Security", 7, 34, 309, 28},
        {"Bootloader Security", 7, 68, 309, 46},
        {"TALU Upgrade settings", 7, 118, 309, 27},
    };
    // Group boxes grow with the width but keep their height and position at the top.
    for (const auto& group : groups) {
        Anchored(new QGroupBox(QString::fromUtf8(group.text), this),
                 QRect(group.x, group.y, group.width, group.height), Across::Grow, Band::Top);
    }
    Anchored(new QLabel(QStringLiteral("Minimum upgrade voltage:"), this), QRect(14, 130, 86, 10),
             Across::Fixed, Band::Top);
    Anchored(new QLabel(QStringLiteral("mV"), this), QRect(141, 130, 16, 9), Across::Fixed,
             Band::Top);

    // Registers an input control: its object name is its numeric id, it is anchored, and it enters
    // m_controls, which mirroring, lookup and the tab order all use. Group boxes, labels and the
    // transfer line skip this, so they are never mirrored from the model.
    const auto place = [&](int id, QWidget* widget, QRect base, Across across = Across::Fixed,
                           Band band = Band::Top) {
        widget->setObjectName(QString::number(id));
        Anchored(widget, base, across, band);
        m_controls[id] = widget;
        return widget;
    };
    const auto button = [&](int id, QRect base, Across across = Across::Fixed,
                            Band band = Band::Top) {
        auto* pushButton = new QPushButton(this);
        // Enter never presses a button of this window.
        pushButton->setAutoDefault(false);
        return place(id, pushButton, base, across, band);
    };

    // Created in tab order.
    button(IDC_SELECT_IMAGE, QRect(7, 14, 66, 14));
    // Read-only, so its text comes only from the model through OnControlChanged.
    auto* imagePath = new QLineEdit(this);
    imagePath->setReadOnly(true);
    place(IDC_IMAGE_PATH, imagePath, QRect(95, 14, 221, 14), Across::Grow);
    place(IDC_MITM, new QCheckBox(this), QRect(177, 46, 99, 10));
    place(IDC_CHALLENGE_RESPONSE, new QCheckBox(this), QRect(177, 77, 103, 10));
    button(IDC_GENERATE_KEY, QRect(12, 94, 64, 14));
    // Kept as a KeyEdit so that ConnectInput can attach the focus-lost handler.
    m_keyBox = new KeyEdit(this);
    place(IDC_KEY, m_keyBox, QRect(81, 94, 217, 14), Across::Grow);
    button(IDC_SCAN, QRect(7, 149, 66, 14));
    button(IDC_REMOVE_PAIRING, QRect(77, 149, 66, 14));

    m_deviceList = new QTreeWidget(this);
    m_deviceList->setColumnCount(2);
    m_deviceList->setHeaderLabels({QString::fromUtf8(DialogModel::kAddressColumn),
                                   QString::fromUtf8(DialogModel::kNameColumn)});
    // The Name column fills the rest of the list's width, at every window size.
    m_deviceList->header()->setStretchLastSection(true);
    m_deviceList->header()->setSectionsClickable(false);
    m_deviceList->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The Address column is 100 pixels, or as wide as an address in this face when wider.
    const int addressPx =
        QFontMetrics(font()).horizontalAdvance(QStringLiteral("00:00:00:00:00:00")) +
        kColumnPaddingPx;
    m_deviceList->setColumnWidth(0, std::max(kAddressColumnPx, addressPx));
    m_deviceList->setRootIsDecorated(false);
    m_deviceList->setItemsExpandable(false);
    m_deviceList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_deviceList->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Band::List gives the list half of any extra height.
    place(IDC_DEVICE_LIST, m_deviceList, QRect(7, 170, 309, 107), Across::Grow, Band::List);

    button(IDC_UPDATE, QRect(7, 284, 66, 14), Across::Fixed, Band::Middle);
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->setFormat(QStringLiteral("%p%"));
    place(IDC_PROGRESS, progress, QRect(92, 284, 224, 14), Across::Grow, Band::Middle);
    // The transfer figures fill the gap between the bar and the log box.
    m_transferLine = new QLabel(this);
    m_transferLine->setObjectName(QString::fromUtf8(kTransferLineName));
    Anchored(m_transferLine, QRect(92, 298, 224, 9), Across::Grow, Band::Middle);
    m_logBox = new LogBoxView(this);
    place(IDC_LOG, m_logBox, QRect(7, 307, 309, 114), Across::Grow, Band::Log);
    button(IDC_ABOUT, QRect(266, 423, 50, 14), Across::Move, Band::Bottom);
    auto* voltage = new QLineEdit(this);
    // Accepts only digits, including the empty string. The validator is parented to the edit and
    // so is destroyed with it.
    voltage->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), voltage));
    place(IDC_MIN_VOLTAGE, voltage, QRect(100, 128, 35, 14));

    // Chains setTabOrder over consecutive pairs, so Tab walks these thirteen controls in this
    // list's order; the progress bar is left out.
    QWidget* previous = nullptr;
    for (int id : {IDC_SELECT_IMAGE, IDC_IMAGE_PATH, IDC_MITM, IDC_CHALLENGE_RESPONSE,
                   IDC_GENERATE_KEY, IDC_KEY, IDC_SCAN, IDC_REMOVE_PAIRING, IDC_DEVICE_LIST,
                   IDC_UPDATE, IDC_LOG, IDC_ABOUT, IDC_MIN_VOLTAGE}) {
        if (previous) setTabOrder(previous, m_controls[id]);
        previous = m_controls[id];
    }
}

void MainWindow::ConnectInput() {
    // The static_cast expects each id to name a push button or check box, and both derive from
    // QAbstractButton. The operation is moved into the slot, which keeps it alive as long as the
    // connection.
    const auto onClick = [this](int id, std::function<void()> operation) {
        connect(static_cast<QAbstractButton*>(m_controls[id]), &QAbstractButton::clicked, this,
                [operation = std::move(operation)] { operation(); });
    };
    onClick(IDC_SELECT_IMAGE, [this] { m_dlg.SelectImageFile(); });
    onClick(IDC_SCAN, [this] { m_dlg.ToggleScan(); });
    onClick(IDC_REMOVE_PAIRING, [this] { m_dlg.RemoveSelectedPairing(); });
    onClick(IDC_UPDATE, [this] { m_dlg.UpdateOrAbort(); });
    onClick(IDC_ABOUT, [this] { m_dlg.OnAbout(); });
    onClick(IDC_GENERATE_KEY, [this] { m_dlg.OnGenerateNewKey(); });
    onClick(IDC_MITM, [this] { m_dlg.OnMitmClicked(); });
    onClick(IDC_CHALLENGE_RESPONSE, [this] { m_dlg.OnChallengeResponseClicked(); });

    // textEdited fires only for the operator's edits and not for setText, so mirroring the model
    // back into the box does not echo into the controller.
    connect(m_keyBox, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_dlg.OnKeyBoxEdited(text.toStdString()); });
    m_keyBox->SetFocusLostHandler([this] { m_dlg.OnKeyBoxKillFocus(); });
    // Voltage edits go straight into the model's text rather than through a controller method.
    connect(static_cast<QLineEdit*>(m_controls[IDC_MIN_VOLTAGE]), &QLineEdit::textEdited, this,
            [this](const QString& text) {
                m_dlg.Model().SetText(IDC_MIN_VOLTAGE, text.toStdString());
            });
    // m_mirroringList stops the selection signals that OnDeviceListChanged raises itself, so
    // rebuilding the list never writes back into the model. An empty selection is ignored, so the
    // model keeps its last row.
    connect(m_deviceList, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (m_mirroringList) return;
        const auto selected = m_deviceList->selectedItems();
        if (selected.isEmpty()) return;
        m_dlg.Model().SelectRow(
            static_cast<size_t>(m_deviceList->indexOfTopLevelItem(selected.front())));
    });
    // The menu is built afresh for each request, so the Log to File check shows the controller's
    // current state. exec blocks until the menu closes, and the menu is then deleted.
    connect(m_logBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu* menu = CreateLogMenu();
        menu->exec(m_logBox->viewport()->mapToGlobal(pos));
        delete menu;
    });
}

// Each action forwards its command id to the controller; only Log to File is checkable. The menu
// has the window as its parent, yet the caller deletes it.
QMenu* MainWindow::CreateLogMenu() {
    auto* menu = new QMenu(this);
    const auto add = [&, menu](const char* text, uint32_t command) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        connect(action, &QAction::triggered, this,
                [this, command] { m_dlg.OnLogMenuCommand(command); });
        return action;
    };
    add("Clear Log", ID_LOG_CLEAR);
    add("Select All", ID_LOG_SELECT_ALL);
    QAction* toFile = add("Log to File", ID_LOG_TO_FILE);
    toFile->setCheckable(true);
    toFile->setChecked(m_dlg.LogToFileChecked());
    return menu;
}

// Uses find rather than operator[], so an unknown id returns nullptr without inserting an entry.
QWidget* MainWindow::Control(int id) const {
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

// Full copy of the model into the widgets: every control, the list, the progress, the transfer
// line, and the log replaced by the model's whole text.
void MainWindow::MirrorModel() {
    for (const auto& [id, widget] : m_controls) OnControlChanged(id);
    OnDeviceListChanged();
    OnProgressChanged(m_dlg.Model().Progress());
    OnTransferChanged();
    m_logBox->clear();
    m_logBox->AppendText(m_dlg.Model().Log().Text());
}

// Enabled and visible apply to every control. Text and check state apply only to the kinds that
// show them, so the progress bar and the list take only those two flags.
void MainWindow::OnControlChanged(int id) {
    QWidget* widget = Control(id);
    if (!widget) return;
    const ControlState& state = m_dlg.Model().Control(id);
    widget->setEnabled(state.enabled);
    widget->setVisible(state.visible);
    const QString text = Text(state.text);
    if (auto* check = qobject_cast<QCheckBox*>(widget)) {
        check->setText(text);
        check->setChecked(state.checked);
    } else if (auto* pushButton = qobject_cast<QPushButton*>(widget)) {
        pushButton->setText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        // Rewritten only when the text differs, which avoids resetting the edit when the model
        // echoes the operator's own edit.
        if (edit->text() != text) edit->setText(text);
        // The caret after the last character, scrolled into view.
        edit->end(false);
    }
}

// Resizes the list by removing items from the top or inserting blank ones at the top, then
// rewrites every row from the model, so item i always shows model row i. Example: with 5 items and
// 3 rows, two items go from the top and the other three are overwritten.
void MainWindow::OnDeviceListChanged() {
    m_mirroringList = true;
    const auto& rows = m_dlg.Model().Rows();
    while (m_deviceList->topLevelItemCount() > static_cast<int>(rows.size())) {
        delete m_deviceList->takeTopLevelItem(0);
    }
    while (m_deviceList->topLevelItemCount() < static_cast<int>(rows.size())) {
        m_deviceList->insertTopLevelItem(0, new QTreeWidgetItem());
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        QTreeWidgetItem* item = m_deviceList->topLevelItem(static_cast<int>(i));
        item->setText(0, Text(rows[i].address));
        item->setText(1, Text(rows[i].name));
    }
    // The selection is rebuilt from the model's selected index. With no selection, the list is
    // left with nothing selected.
    const auto selection = m_dlg.Model().Selection();
    m_deviceList->clearSelection();
    if (selection) {
        QTreeWidgetItem* item = m_deviceList->topLevelItem(static_cast<int>(*selection));
        item->setSelected(true);
        m_deviceList->setCurrentItem(item);
    }
    m_mirroringList = false;
}

void MainWindow::OnProgressChanged(int percent) {
    static_cast<QProgressBar*>(m_controls[IDC_PROGRESS])->setValue(percent);
}

void MainWindow::OnTransferChanged() {
    const auto& figures = m_dlg.Model().Transfer();
    // When the model has no figures, the line is cleared.
    m_transferLine->setText(figures ? Text(TransferFiguresText(*figures)) : QString());
}

void MainWindow::OnLogAppended(std::string_view text) { m_logBox->AppendText(text); }

void MainWindow::OnLogFrontDeleted(size_t characters) { m_logBox->DeleteFront(characters); }

void MainWindow::OnLogCleared() { m_logBox->clear(); }

// Select-all applies to line edits and the log box; for other controls only the focus moves.
void MainWindow::OnFocusRequested(int id, bool selectAll) {
    QWidget* widget = Control(id);
    if (!widget) return;
    widget->setFocus(Qt::OtherFocusReason);
    if (!selectAll) return;
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->selectAll();
    if (widget == m_logBox) m_logBox->selectAll();
}

// The close is always ignored here. The window hides itself only when the controller reports that
// it has ended after OnClose, so a refused close leaves it showing.
void MainWindow::closeEvent(QCloseEvent* event) {
    // The controller decides: it asks first while a download runs.
    event->ignore();
    m_dlg.OnClose();
    if (m_dlg.Ended()) hide();
}

// dx and dy are the growth beyond the default size and are never negative. Example: 41 extra
// pixels of height give the list 20 and the log 21. The middle row moves down 20, the log starts
// 20 lower and grows by 21, and the bottom row moves the full 41, so the stack stays contiguous.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int dx = std::max(0, width() - m_defaultSize.width());
    const int dy = std::max(0, height() - m_defaultSize.height());
    // The device list and the log box share the extra height evenly.
    const int listDy = dy / 2;
    const int logDy = dy - listDy;
    for (const Anchor& anchor : m_anchors) {
        QRect rect = anchor.base;
        if (anchor.across == Across::Grow) rect.setWidth(rect.width() + dx);
        if (anchor.across == Across::Move) rect.translate(dx, 0);
        switch (anchor.band) {
            case Band::Top:
                break;
            case Band::List:
                rect.setHeight(rect.height() + listDy);
                break;
            case Band::Middle:
                rect.translate(0, listDy);
                break;
            case Band::Log:
                rect.translate(0, listDy);
                rect.setHeight(rect.height() + logDy);
                break;
            case Band::Bottom:
                rect.translate(0, dy);
                break;
        }
        anchor.widget->setGeometry(rect);
    }
}

void MainWindow::reject() {
    // Escape is dropped before it gets here; a reject from elsewhere closes as the title bar does.
    close();
}

// Only events for widgets whose window is this one are filtered, so the prompts, which are windows
// of their own, keep their Enter and Escape. F1 anywhere in this window calls OnAbout and is
// consumed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return false;
    if (IsEnterOrEscape(event)) return true;
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
        m_dlg.OnAbout();
        return true;
    }
    return false;
}

}  // namespace mirelo
