// The key-mapping catalogue: every action of the interface that has keys, with its default keys
// and whether the user may change them. Parsed from this text each time it is used.
#include "menus/key_mappings.h"

namespace key_mappings {

// The header's extern declaration gives this constant external linkage; a namespace-level const
// would otherwise be private to its source file. "keys" holds the symbols for display and
// "rawKeys" the specifications, so a changed default needs both edited. Ids are the keys of stored
// overrides, so renaming one cuts saved mappings off from their action. The same key may stand
// under several actions: "Mod-w" belongs to terminalClose, closeTab and reattachTools. In this raw
// string backslashes reach the JSON parser unchanged, so "Mod-Alt-\\" means a single backslash
// key.
const std::string_view CATALOG = R"json([
 {
  "id": "increaseTypography",
  "group": "application",
  "name": "Increase text size or spacing",
  "description": "When a typography drag control is focused, increase its value. Shift makes larger steps; Option makes finer steps.",
  "keys": [
   "↑",
   "→"
  ],
  "rawKeys": [
   "ArrowUp",
   "ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "decreaseTypography",
  "group": "application",
  "name": "Decrease typography",
  "description": "Decrease typography in the workbench.",
  "keys": [
   "↓",
   "←"
  ],
  "rawKeys": [
   "ArrowDown",
   "ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cancelTypography",
  "group": "application",
  "name": "Cancel typography",
  "description": "Cancel typography in the workbench.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "terminal",
  "group": "application",
  "name": "Terminal",
  "description": "Terminal in the workbench.",
  "keys": [
   "⌃`"
  ],
  "rawKeys": [
   "Ctrl-`"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "terminalClose",
  "group": "application",
  "name": "Terminal close",
  "description": "Terminal close in the workbench.",
  "keys": [
   "⌘W"
  ],
  "rawKeys": [
   "Mod-w"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "terminalClear",
  "group": "application",
  "name": "Terminal clear",
  "description": "Terminal clear in the workbench.",
  "keys": [
   "⌘K"
  ],
  "rawKeys": [
   "Mod-k"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "liquidInput",
  "group": "application",
  "name": "Liquid input",
  "description": "Liquid input in the workbench.",
  "keys": [
   "⇧⌘↩"
  ],
  "rawKeys": [
   "Mod-Shift-Enter"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "liquidInputDismiss",
  "group": "application",
  "name": "Liquid input dismiss",
  "description": "Liquid input dismiss in the workbench.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "liquidInputSend",
  "group": "application",
  "name": "Liquid input send",
  "description": "Liquid input send in the workbench.",
  "keys": [
   "⌘↩"
  ],
  "rawKeys": [
   "Mod-Enter"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "visualTextCommit",
  "group": "application",
  "name": "Visual text commit",
  "description": "Visual text commit in the workbench.",
  "keys": [
   "⌘↩",
   "⌃↩"
  ],
  "rawKeys": [
   "Mod-Enter",
   "Ctrl-Enter"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "visualTextCancel",
  "group": "application",
  "name": "Visual text cancel",
  "description": "Visual text cancel in the workbench.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "visualEarlier",
  "group": "application",
  "name": "Visual earlier",
  "description": "Visual earlier in the workbench.",
  "keys": [
   "⌥↑"
  ],
  "rawKeys": [
   "Alt-ArrowUp"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "visualLater",
  "group": "application",
  "name": "Visual later",
  "description": "Visual later in the workbench.",
  "keys": [
   "⌥↓"
  ],
  "rawKeys": [
   "Alt-ArrowDown"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "newWindow",
  "group": "application",
  "name": "New window",
  "description": "New window in the workbench.",
  "keys": [
   "⇧⌘N"
  ],
  "rawKeys": [
   "Mod-Shift-n"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "openProject",
  "group": "application",
  "name": "Open project",
  "description": "Open project in the workbench.",
  "keys": [
   "⌘O"
  ],
  "rawKeys": [
   "Mod-o"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "newFile",
  "group": "application",
  "name": "New file",
  "description": "New file in the workbench.",
  "keys": [
   "⌘N"
  ],
  "rawKeys": [
   "Mod-n"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "save",
  "group": "application",
  "name": "Save",
  "description": "Save in the workbench.",
  "keys": [
   "⌘S"
  ],
  "rawKeys": [
   "Mod-s"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "closeTab",
  "group": "application",
  "name": "Close tab or empty window",
  "description": "Close the active tab. If there are no tabs, close this window.",
  "keys": [
   "⌘W"
  ],
  "rawKeys": [
   "Mod-w"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "closeWindow",
  "group": "application",
  "name": "Close window",
  "description": "Close window in the workbench.",
  "keys": [
   "⇧⌘W"
  ],
  "rawKeys": [
   "Mod-Shift-w"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "hide",
  "group": "application",
  "name": "Hide",
  "description": "Hide in the workbench.",
  "keys": [
   "⌘H"
  ],
  "rawKeys": [
   "Mod-h"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "hideOthers",
  "group": "application",
  "name": "Hide others",
  "description": "Hide others in the workbench.",
  "keys": [
   "⌥⌘H"
  ],
  "rawKeys": [
   "Mod-Alt-h"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "minimize",
  "group": "application",
  "name": "Minimize",
  "description": "Minimize in the workbench.",
  "keys": [
   "⌘M"
  ],
  "rawKeys": [
   "Mod-m"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "quit",
  "group": "application",
  "name": "Quit",
  "description": "Quit in the workbench.",
  "keys": [
   "⌘Q"
  ],
  "rawKeys": [
   "Mod-q"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "settings",
  "group": "application",
  "name": "Settings",
  "description": "Settings in the workbench.",
  "keys": [
   "⌘,"
  ],
  "rawKeys": [
   "Mod-,"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "palette",
  "group": "application",
  "name": "Palette",
  "description": "Palette in the workbench.",
  "keys": [
   "⇧⌘P"
  ],
  "rawKeys": [
   "Mod-Shift-p"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "findFile",
  "group": "application",
  "name": "Find file",
  "description": "Find file in the workbench.",
  "keys": [
   "⌘T"
  ],
  "rawKeys": [
   "Mod-t"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "findProject",
  "group": "application",
  "name": "Find project",
  "description": "Find project in the workbench.",
  "keys": [
   "⇧⌘F"
  ],
  "rawKeys": [
   "Mod-Shift-f"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "projectSidebar",
  "group": "application",
  "name": "Project sidebar",
  "description": "Project sidebar in the workbench.",
  "keys": [
   "⇧⌘S"
  ],
  "rawKeys": [
   "Mod-Shift-s"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "toolsSidebar",
  "group": "application",
  "name": "Tools sidebar",
  "description": "Tools sidebar in the workbench.",
  "keys": [
   "⇧⌘T"
  ],
  "rawKeys": [
   "Mod-Shift-t"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "reattachTools",
  "group": "application",
  "name": "Reattach tools",
  "description": "Reattach tools in the workbench.",
  "keys": [
   "⌘W"
  ],
  "rawKeys": [
   "Mod-w"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "fullscreen",
  "group": "application",
  "name": "Fullscreen",
  "description": "Fullscreen in the workbench.",
  "keys": [
   "⌃⌘F"
  ],
  "rawKeys": [
   "Ctrl-Mod-f"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "snippet",
  "group": "application",
  "name": "Snippet",
  "description": "Snippet in the workbench.",
  "keys": [
   "⇧⌘I"
  ],
  "rawKeys": [
   "Mod-Shift-i"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "format",
  "group": "application",
  "name": "Format document",
  "description": "Format selected code, or the whole document when nothing is selected, using your tabs or spaces settings.",
  "keys": [
   "⌃⇧I"
  ],
  "rawKeys": [
   "Ctrl-Shift-i"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "screenshots",
  "group": "application",
  "name": "Screenshots",
  "description": "Screenshots in the workbench.",
  "keys": [
   "⌥⌘S"
  ],
  "rawKeys": [
   "Mod-Alt-s"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab1",
  "group": "application",
  "name": "Select tab 1",
  "description": "Select tab 1 in the workbench.",
  "keys": [
   "⌘1"
  ],
  "rawKeys": [
   "Mod-1"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab2",
  "group": "application",
  "name": "Select tab 2",
  "description": "Select tab 2 in the workbench.",
  "keys": [
   "⌘2"
  ],
  "rawKeys": [
   "Mod-2"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab3",
  "group": "application",
  "name": "Select tab 3",
  "description": "Select tab 3 in the workbench.",
  "keys": [
   "⌘3"
  ],
  "rawKeys": [
   "Mod-3"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab4",
  "group": "application",
  "name": "Select tab 4",
  "description": "Select tab 4 in the workbench.",
  "keys": [
   "⌘4"
  ],
  "rawKeys": [
   "Mod-4"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab5",
  "group": "application",
  "name": "Select tab 5",
  "description": "Select tab 5 in the workbench.",
  "keys": [
   "⌘5"
  ],
  "rawKeys": [
   "Mod-5"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab6",
  "group": "application",
  "name": "Select tab 6",
  "description": "Select tab 6 in the workbench.",
  "keys": [
   "⌘6"
  ],
  "rawKeys": [
   "Mod-6"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab7",
  "group": "application",
  "name": "Select tab 7",
  "description": "Select tab 7 in the workbench.",
  "keys": [
   "⌘7"
  ],
  "rawKeys": [
   "Mod-7"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab8",
  "group": "application",
  "name": "Select tab 8",
  "description": "Select tab 8 in the workbench.",
  "keys": [
   "⌘8"
  ],
  "rawKeys": [
   "Mod-8"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectTab9",
  "group": "application",
  "name": "Select tab 9",
  "description": "Select tab 9 in the workbench.",
  "keys": [
   "⌘9"
  ],
  "rawKeys": [
   "Mod-9"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "cycleEditorTab",
  "group": "application",
  "name": "Cycle editor tab",
  "description": "Cycle editor tab in the workbench.",
  "keys": [
   "⌃⇥"
  ],
  "rawKeys": [
   "Ctrl-Tab"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "focusFirst",
  "group": "application",
  "name": "Focus first",
  "description": "Focus first in the workbench.",
  "keys": [
   "⌃⌘1"
  ],
  "rawKeys": [
   "Ctrl-Mod-1"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "focusSecond",
  "group": "application",
  "name": "Focus second",
  "description": "Focus second in the workbench.",
  "keys": [
   "⌃⌘2"
  ],
  "rawKeys": [
   "Ctrl-Mod-2"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "singlePane",
  "group": "application",
  "name": "Single pane",
  "description": "Single pane in the workbench.",
  "keys": [
   "⌥⌘1"
  ],
  "rawKeys": [
   "Mod-Alt-1"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "splitPane",
  "group": "application",
  "name": "Split pane",
  "description": "Split pane in the workbench.",
  "keys": [
   "⌥⌘2"
  ],
  "rawKeys": [
   "Mod-Alt-2"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "largerFont",
  "group": "application",
  "name": "Larger font",
  "description": "Larger font in the workbench.",
  "keys": [
   "⇧⌘+"
  ],
  "rawKeys": [
   "Mod-Shift-+"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "smallerFont",
  "group": "application",
  "name": "Smaller font",
  "description": "Smaller font in the workbench.",
  "keys": [
   "⇧⌘-"
  ],
  "rawKeys": [
   "Mod-Shift--"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "moveTabLeft",
  "group": "application",
  "name": "Move tab left",
  "description": "Move tab left in the workbench.",
  "keys": [
   "⌥⇧←"
  ],
  "rawKeys": [
   "Alt-Shift-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "moveTabRight",
  "group": "application",
  "name": "Move tab right",
  "description": "Move tab right in the workbench.",
  "keys": [
   "⌥⇧→"
  ],
  "rawKeys": [
   "Alt-Shift-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "moveToolLeft",
  "group": "application",
  "name": "Move tool left",
  "description": "Move tool left in the workbench.",
  "keys": [
   "⌥⇧←"
  ],
  "rawKeys": [
   "Alt-Shift-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "moveToolRight",
  "group": "application",
  "name": "Move tool right",
  "description": "Move tool right in the workbench.",
  "keys": [
   "⌥⇧→"
  ],
  "rawKeys": [
   "Alt-Shift-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cancelToolDrag",
  "group": "application",
  "name": "Cancel tool drag",
  "description": "Cancel tool drag in the workbench.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "tabMenu",
  "group": "application",
  "name": "Tab menu",
  "description": "Tab menu in the workbench.",
  "keys": [
   "⇧F10"
  ],
  "rawKeys": [
   "Shift-F10"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "copy",
  "group": "application",
  "name": "Copy",
  "description": "Copy in the workbench.",
  "keys": [
   "⌘C"
  ],
  "rawKeys": [
   "Mod-c"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cut",
  "group": "application",
  "name": "Cut",
  "description": "Cut in the workbench.",
  "keys": [
   "⌘X"
  ],
  "rawKeys": [
   "Mod-x"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "paste",
  "group": "application",
  "name": "Paste",
  "description": "Paste in the workbench.",
  "keys": [
   "⌘V"
  ],
  "rawKeys": [
   "Mod-v"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorSyntaxLeft",
  "group": "editor",
  "name": "Cursor syntax left",
  "description": "Cursor syntax left in the code editor.",
  "keys": [
   "⌃←"
  ],
  "rawKeys": [
   "Ctrl-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectSyntaxLeft",
  "group": "editor",
  "name": "Select syntax left",
  "description": "Select syntax left in the code editor.",
  "keys": [
   "⌃⇧←"
  ],
  "rawKeys": [
   "Shift-Ctrl-ArrowLeft"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "cursorSyntaxRight",
  "group": "editor",
  "name": "Cursor syntax right",
  "description": "Cursor syntax right in the code editor.",
  "keys": [
   "⌃→"
  ],
  "rawKeys": [
   "Ctrl-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectSyntaxRight",
  "group": "editor",
  "name": "Select syntax right",
  "description": "Select syntax right in the code editor.",
  "keys": [
   "⌃⇧→"
  ],
  "rawKeys": [
   "Shift-Ctrl-ArrowRight"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "moveLineUp",
  "group": "editor",
  "name": "Move line up",
  "description": "Move line up in the code editor.",
  "keys": [
   "⌥↑"
  ],
  "rawKeys": [
   "Alt-ArrowUp"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "copyLineUp",
  "group": "editor",
  "name": "Copy line up",
  "description": "Copy line up in the code editor.",
  "keys": [
   "⌥⇧↑"
  ],
  "rawKeys": [
   "Shift-Alt-ArrowUp"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "moveLineDown",
  "group": "editor",
  "name": "Move line down",
  "description": "Move line down in the code editor.",
  "keys": [
   "⌥↓"
  ],
  "rawKeys": [
   "Alt-ArrowDown"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "copyLineDown",
  "group": "editor",
  "name": "Copy line down",
  "description": "Copy line down in the code editor.",
  "keys": [
   "⌥⇧↓"
  ],
  "rawKeys": [
   "Shift-Alt-ArrowDown"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "simplifySelection",
  "group": "editor",
  "name": "Simplify selection",
  "description": "Simplify selection in the code editor.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "insertBlankLine",
  "group": "editor",
  "name": "Insert blank line",
  "description": "Insert blank line in the code editor.",
  "keys": [
   "⌘↩"
  ],
  "rawKeys": [
   "Mod-Enter"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectLine",
  "group": "editor",
  "name": "Select line",
  "description": "Select line in the code editor.",
  "keys": [
   "⌃L"
  ],
  "rawKeys": [
   "Ctrl-l"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectParentSyntax",
  "group": "editor",
  "name": "Select parent syntax",
  "description": "Select parent syntax in the code editor.",
  "keys": [
   "⌘I"
  ],
  "rawKeys": [
   "Mod-i"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "indentLess",
  "group": "editor",
  "name": "Indent less",
  "description": "Indent less in the code editor.",
  "keys": [
   "⌘[",
   "⇧⇥"
  ],
  "rawKeys": [
   "Mod-[",
   "Shift-Tab"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "indentMore",
  "group": "editor",
  "name": "Indent more",
  "description": "Indent more in the code editor.",
  "keys": [
   "⌘]",
   "⇥"
  ],
  "rawKeys": [
   "Mod-]",
   "Tab"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "indentSelection",
  "group": "editor",
  "name": "Indent selection",
  "description": "Indent selection in the code editor.",
  "keys": [
   "⌥⌘\\"
  ],
  "rawKeys": [
   "Mod-Alt-\\"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "cursorMatchingBracket",
  "group": "editor",
  "name": "Cursor matching bracket",
  "description": "Cursor matching bracket in the code editor.",
  "keys": [
   "⇧⌘\\"
  ],
  "rawKeys": [
   "Shift-Mod-\\"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "toggleComment",
  "group": "editor",
  "name": "Toggle comment",
  "description": "Toggle comment in the code editor.",
  "keys": [
   "⌘/"
  ],
  "rawKeys": [
   "Mod-/"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "toggleBlockComment",
  "group": "editor",
  "name": "Toggle block comment",
  "description": "Wrap the selected text in a block comment, or remove that comment.",
  "keys": [
   "⌃A"
  ],
  "rawKeys": [
   "Ctrl-A"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "toggleTabFocusMode",
  "group": "editor",
  "name": "Toggle tab focus mode",
  "description": "Toggle tab focus mode in the code editor.",
  "keys": [
   "⌥⇧M"
  ],
  "rawKeys": [
   "Shift-Alt-m"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "cursorCharLeft",
  "group": "editor",
  "name": "Cursor char left",
  "description": "Cursor char left in the code editor.",
  "keys": [
   "←",
   "⌃B"
  ],
  "rawKeys": [
   "ArrowLeft",
   "Ctrl-b"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectCharLeft",
  "group": "editor",
  "name": "Select char left",
  "description": "Select char left in the code editor.",
  "keys": [
   "⇧←",
   "⌃⇧B"
  ],
  "rawKeys": [
   "Shift-ArrowLeft",
   "Shift-Ctrl-b"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorGroupLeft",
  "group": "editor",
  "name": "Cursor group left",
  "description": "Cursor group left in the code editor.",
  "keys": [
   "⌥←"
  ],
  "rawKeys": [
   "Alt-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectGroupLeft",
  "group": "editor",
  "name": "Select group left",
  "description": "Select group left in the code editor.",
  "keys": [
   "⌥⇧←"
  ],
  "rawKeys": [
   "Shift-Alt-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineBoundaryLeft",
  "group": "editor",
  "name": "Cursor line boundary left",
  "description": "Cursor line boundary left in the code editor.",
  "keys": [
   "⌘←"
  ],
  "rawKeys": [
   "Cmd-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineBoundaryLeft",
  "group": "editor",
  "name": "Select line boundary left",
  "description": "Select line boundary left in the code editor.",
  "keys": [
   "⇧⌘←"
  ],
  "rawKeys": [
   "Shift-Cmd-ArrowLeft"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorCharRight",
  "group": "editor",
  "name": "Cursor char right",
  "description": "Cursor char right in the code editor.",
  "keys": [
   "→",
   "⌃F"
  ],
  "rawKeys": [
   "ArrowRight",
   "Ctrl-f"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectCharRight",
  "group": "editor",
  "name": "Select char right",
  "description": "Select char right in the code editor.",
  "keys": [
   "⇧→",
   "⌃⇧F"
  ],
  "rawKeys": [
   "Shift-ArrowRight",
   "Shift-Ctrl-f"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorGroupRight",
  "group": "editor",
  "name": "Cursor group right",
  "description": "Cursor group right in the code editor.",
  "keys": [
   "⌥→"
  ],
  "rawKeys": [
   "Alt-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectGroupRight",
  "group": "editor",
  "name": "Select group right",
  "description": "Select group right in the code editor.",
  "keys": [
   "⌥⇧→"
  ],
  "rawKeys": [
   "Shift-Alt-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineBoundaryRight",
  "group": "editor",
  "name": "Cursor line boundary right",
  "description": "Cursor line boundary right in the code editor.",
  "keys": [
   "⌘→"
  ],
  "rawKeys": [
   "Cmd-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineBoundaryRight",
  "group": "editor",
  "name": "Select line boundary right",
  "description": "Select line boundary right in the code editor.",
  "keys": [
   "⇧⌘→"
  ],
  "rawKeys": [
   "Shift-Cmd-ArrowRight"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineUp",
  "group": "editor",
  "name": "Cursor line up",
  "description": "Cursor line up in the code editor.",
  "keys": [
   "↑",
   "⌃P"
  ],
  "rawKeys": [
   "ArrowUp",
   "Ctrl-p"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineUp",
  "group": "editor",
  "name": "Select line up",
  "description": "Select line up in the code editor.",
  "keys": [
   "⇧↑",
   "⌃⇧P"
  ],
  "rawKeys": [
   "Shift-ArrowUp",
   "Shift-Ctrl-p"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorDocStart",
  "group": "editor",
  "name": "Cursor doc start",
  "description": "Cursor doc start in the code editor.",
  "keys": [
   "⌘↑",
   "⌘↖"
  ],
  "rawKeys": [
   "Cmd-ArrowUp",
   "Mod-Home"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectDocStart",
  "group": "editor",
  "name": "Select doc start",
  "description": "Select doc start in the code editor.",
  "keys": [
   "⇧⌘↑",
   "⇧⌘↖"
  ],
  "rawKeys": [
   "Shift-Cmd-ArrowUp",
   "Shift-Mod-Home"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorPageUp",
  "group": "editor",
  "name": "Cursor page up",
  "description": "Cursor page up in the code editor.",
  "keys": [
   "⌃↑",
   "⇞"
  ],
  "rawKeys": [
   "Ctrl-ArrowUp",
   "PageUp"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineDown",
  "group": "editor",
  "name": "Cursor line down",
  "description": "Cursor line down in the code editor.",
  "keys": [
   "↓",
   "⌃N"
  ],
  "rawKeys": [
   "ArrowDown",
   "Ctrl-n"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineDown",
  "group": "editor",
  "name": "Select line down",
  "description": "Select line down in the code editor.",
  "keys": [
   "⇧↓",
   "⌃⇧N"
  ],
  "rawKeys": [
   "Shift-ArrowDown",
   "Shift-Ctrl-n"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorDocEnd",
  "group": "editor",
  "name": "Cursor doc end",
  "description": "Cursor doc end in the code editor.",
  "keys": [
   "⌘↓",
   "⌘↘"
  ],
  "rawKeys": [
   "Cmd-ArrowDown",
   "Mod-End"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectDocEnd",
  "group": "editor",
  "name": "Select doc end",
  "description": "Select doc end in the code editor.",
  "keys": [
   "⇧⌘↓",
   "⇧⌘↘"
  ],
  "rawKeys": [
   "Shift-Cmd-ArrowDown",
   "Shift-Mod-End"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorPageDown",
  "group": "editor",
  "name": "Cursor page down",
  "description": "Cursor page down in the code editor.",
  "keys": [
   "⌃↓",
   "⇟",
   "⌃V"
  ],
  "rawKeys": [
   "Ctrl-ArrowDown",
   "PageDown",
   "Ctrl-v"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectPageUp",
  "group": "editor",
  "name": "Select page up",
  "description": "Select page up in the code editor.",
  "keys": [
   "⇧⇞"
  ],
  "rawKeys": [
   "Shift-PageUp"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectPageDown",
  "group": "editor",
  "name": "Select page down",
  "description": "Select page down in the code editor.",
  "keys": [
   "⇧⇟"
  ],
  "rawKeys": [
   "Shift-PageDown"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineBoundaryBackward",
  "group": "editor",
  "name": "Cursor line boundary backward",
  "description": "Cursor line boundary backward in the code editor.",
  "keys": [
   "↖"
  ],
  "rawKeys": [
   "Home"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineBoundaryBackward",
  "group": "editor",
  "name": "Select line boundary backward",
  "description": "Select line boundary backward in the code editor.",
  "keys": [
   "⇧↖"
  ],
  "rawKeys": [
   "Shift-Home"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineBoundaryForward",
  "group": "editor",
  "name": "Cursor line boundary forward",
  "description": "Cursor line boundary forward in the code editor.",
  "keys": [
   "↘"
  ],
  "rawKeys": [
   "End"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineBoundaryForward",
  "group": "editor",
  "name": "Select line boundary forward",
  "description": "Select line boundary forward in the code editor.",
  "keys": [
   "⇧↘"
  ],
  "rawKeys": [
   "Shift-End"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "insertNewlineAndIndent",
  "group": "editor",
  "name": "Insert newline and indent",
  "description": "Insert newline and indent in the code editor.",
  "keys": [
   "↩",
   "⇧↩"
  ],
  "rawKeys": [
   "Enter",
   "Shift-Enter"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectAll",
  "group": "editor",
  "name": "Select all",
  "description": "Select all in the code editor.",
  "keys": [
   "⌘A"
  ],
  "rawKeys": [
   "Mod-a"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteCharBackward",
  "group": "editor",
  "name": "Delete char backward",
  "description": "Delete char backward in the code editor.",
  "keys": [
   "⌫",
   "⇧⌫",
   "⌃H"
  ],
  "rawKeys": [
   "Backspace",
   "Shift-Backspace",
   "Ctrl-h"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteCharForward",
  "group": "editor",
  "name": "Delete char forward",
  "description": "Delete char forward in the code editor.",
  "keys": [
   "⌦",
   "⌃D"
  ],
  "rawKeys": [
   "Delete",
   "Ctrl-d"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteGroupBackward",
  "group": "editor",
  "name": "Delete group backward",
  "description": "Delete group backward in the code editor.",
  "keys": [
   "⌥⌫",
   "⌃⌥H"
  ],
  "rawKeys": [
   "Alt-Backspace",
   "Ctrl-Alt-h"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteGroupForward",
  "group": "editor",
  "name": "Delete group forward",
  "description": "Delete group forward in the code editor.",
  "keys": [
   "⌥⌦"
  ],
  "rawKeys": [
   "Alt-Delete"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteLineBoundaryBackward",
  "group": "editor",
  "name": "Delete line boundary backward",
  "description": "Delete line boundary backward in the code editor.",
  "keys": [
   "⌘⌫"
  ],
  "rawKeys": [
   "Mod-Backspace"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteLineBoundaryForward",
  "group": "editor",
  "name": "Delete line boundary forward",
  "description": "Delete line boundary forward in the code editor.",
  "keys": [
   "⌘⌦"
  ],
  "rawKeys": [
   "Mod-Delete"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineStart",
  "group": "editor",
  "name": "Cursor line start",
  "description": "Cursor line start in the code editor.",
  "keys": [
   "⌃A"
  ],
  "rawKeys": [
   "Ctrl-a"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineStart",
  "group": "editor",
  "name": "Select line start",
  "description": "Select line start in the code editor.",
  "keys": [
   "⌃⇧A"
  ],
  "rawKeys": [
   "Shift-Ctrl-a"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "cursorLineEnd",
  "group": "editor",
  "name": "Cursor line end",
  "description": "Cursor line end in the code editor.",
  "keys": [
   "⌃E"
  ],
  "rawKeys": [
   "Ctrl-e"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectLineEnd",
  "group": "editor",
  "name": "Select line end",
  "description": "Select line end in the code editor.",
  "keys": [
   "⌃⇧E"
  ],
  "rawKeys": [
   "Shift-Ctrl-e"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteToLineEnd",
  "group": "editor",
  "name": "Delete to line end",
  "description": "Delete to line end in the code editor.",
  "keys": [
   "⌃K"
  ],
  "rawKeys": [
   "Ctrl-k"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "splitLine",
  "group": "editor",
  "name": "Split line",
  "description": "Split line in the code editor.",
  "keys": [
   "⌃O"
  ],
  "rawKeys": [
   "Ctrl-o"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "transposeChars",
  "group": "editor",
  "name": "Transpose chars",
  "description": "Transpose chars in the code editor.",
  "keys": [
   "⌃T"
  ],
  "rawKeys": [
   "Ctrl-t"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "openSearchPanel",
  "group": "search",
  "name": "Open search panel",
  "description": "Open search panel in the search panel.",
  "keys": [
   "⌘F"
  ],
  "rawKeys": [
   "Mod-f"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "findNext",
  "group": "search",
  "name": "Find next",
  "description": "Find next in the search panel.",
  "keys": [
   "F3",
   "⌘G"
  ],
  "rawKeys": [
   "F3",
   "Mod-g"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "findPrevious",
  "group": "search",
  "name": "Find previous",
  "description": "Find previous in the search panel.",
  "keys": [
   "⇧F3",
   "⇧⌘G"
  ],
  "rawKeys": [
   "Shift-F3",
   "Shift-Mod-g"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "closeSearchPanel",
  "group": "search",
  "name": "Close search panel",
  "description": "Close search panel in the search panel.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "selectSelectionMatches",
  "group": "search",
  "name": "Select selection matches",
  "description": "Select selection matches in the search panel.",
  "keys": [
   "⇧⌘L"
  ],
  "rawKeys": [
   "Mod-Shift-l"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "gotoLine",
  "group": "search",
  "name": "Goto line",
  "description": "Goto line in the search panel.",
  "keys": [
   "⌥⌘G"
  ],
  "rawKeys": [
   "Mod-Alt-g"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "selectNextOccurrence",
  "group": "search",
  "name": "Select next occurrence",
  "description": "Select next occurrence in the search panel.",
  "keys": [
   "⌘D"
  ],
  "rawKeys": [
   "Mod-d"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "foldCode",
  "group": "folding",
  "name": "Fold code",
  "description": "Fold code in the code editor.",
  "keys": [
   "⌥⌘["
  ],
  "rawKeys": [
   "Cmd-Alt-["
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "unfoldCode",
  "group": "folding",
  "name": "Unfold code",
  "description": "Unfold code in the code editor.",
  "keys": [
   "⌥⌘]"
  ],
  "rawKeys": [
   "Cmd-Alt-]"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "foldAll",
  "group": "folding",
  "name": "Fold all",
  "description": "Fold all in the code editor.",
  "keys": [
   "⌃⌥["
  ],
  "rawKeys": [
   "Ctrl-Alt-["
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "unfoldAll",
  "group": "folding",
  "name": "Unfold all",
  "description": "Unfold all in the code editor.",
  "keys": [
   "⌃⌥]"
  ],
  "rawKeys": [
   "Ctrl-Alt-]"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "startCompletion",
  "group": "completion",
  "name": "Start completion",
  "description": "Start completion in the completion list.",
  "keys": [
   "⌃Space",
   "⌥`",
   "⌥I"
  ],
  "rawKeys": [
   "Ctrl-Space",
   "Alt-`",
   "Alt-i"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "closeCompletion",
  "group": "completion",
  "name": "Close completion",
  "description": "Close completion in the completion list.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "completionNext",
  "group": "completion",
  "name": "Completion next",
  "description": "Completion next in the completion list.",
  "keys": [
   "↓"
  ],
  "rawKeys": [
   "ArrowDown"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "completionPrevious",
  "group": "completion",
  "name": "Completion previous",
  "description": "Completion previous in the completion list.",
  "keys": [
   "↑"
  ],
  "rawKeys": [
   "ArrowUp"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "completionNextPage",
  "group": "completion",
  "name": "Completion next page",
  "description": "Completion next page in the completion list.",
  "keys": [
   "⇟"
  ],
  "rawKeys": [
   "PageDown"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "completionPreviousPage",
  "group": "completion",
  "name": "Completion previous page",
  "description": "Completion previous page in the completion list.",
  "keys": [
   "⇞"
  ],
  "rawKeys": [
   "PageUp"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "acceptCompletion",
  "group": "completion",
  "name": "Accept completion",
  "description": "Accept completion in the completion list.",
  "keys": [
   "↩"
  ],
  "rawKeys": [
   "Enter"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "expandEmmet",
  "group": "editor",
  "name": "Expand emmet",
  "description": "Expand emmet in the code editor.",
  "keys": [
   "⇥"
  ],
  "rawKeys": [
   "Tab"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "nextSnippetField",
  "group": "completion",
  "name": "Next snippet field",
  "description": "Next snippet field in the completion list.",
  "keys": [
   "⇥"
  ],
  "rawKeys": [
   "Tab"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "prevSnippetField",
  "group": "completion",
  "name": "Prev snippet field",
  "description": "Prev snippet field in the completion list.",
  "keys": [
   "⇧⇥"
  ],
  "rawKeys": [
   "Shift-Tab"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "clearSnippet",
  "group": "completion",
  "name": "Clear snippet",
  "description": "Clear snippet in the completion list.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "deleteBracketPair",
  "group": "editor",
  "name": "Delete bracket pair",
  "description": "Delete bracket pair in the code editor.",
  "keys": [
   "⌫"
  ],
  "rawKeys": [
   "Backspace"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "undo",
  "group": "editor",
  "name": "Undo",
  "description": "Take back the current file’s most recent change in Code or Visual mode.",
  "keys": [
   "⌘Z"
  ],
  "rawKeys": [
   "Mod-z"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "redo",
  "group": "editor",
  "name": "Redo",
  "description": "Redo in the code editor.",
  "keys": [
   "⇧⌘Z"
  ],
  "rawKeys": [
   "Mod-Shift-z"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "deleteCurrentLine",
  "group": "editor",
  "name": "Delete current line",
  "description": "Delete current line in the code editor.",
  "keys": [
   "⌃⇧K"
  ],
  "rawKeys": [
   "Ctrl-Shift-k"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "deleteLine",
  "group": "editor",
  "name": "Delete line",
  "description": "Delete line in the code editor.",
  "keys": [
   "⇧⌘K"
  ],
  "rawKeys": [
   "Mod-Shift-k"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "duplicate",
  "group": "editor",
  "name": "Duplicate",
  "description": "Duplicate in the code editor.",
  "keys": [
   "⇧⌘D"
  ],
  "rawKeys": [
   "Mod-Shift-d"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "skipOccurrence",
  "group": "search",
  "name": "Skip occurrence",
  "description": "Move the last selection to the next matching text without selecting the current match.",
  "keys": [
   "⌘K, ⌘D"
  ],
  "rawKeys": [
   "Mod-k Mod-d"
  ],
  "editable": false,
  "active": true
 },
 {
  "id": "addCursorUp",
  "group": "editor",
  "name": "Add cursor up",
  "description": "Add cursor up in the code editor.",
  "keys": [
   "⌥⌘↑",
   "⌃⇧↑"
  ],
  "rawKeys": [
   "Mod-Alt-ArrowUp",
   "Ctrl-Shift-ArrowUp"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "addCursorDown",
  "group": "editor",
  "name": "Add cursor down",
  "description": "Add cursor down in the code editor.",
  "keys": [
   "⌥⌘↓",
   "⌃⇧↓"
  ],
  "rawKeys": [
   "Mod-Alt-ArrowDown",
   "Ctrl-Shift-ArrowDown"
  ],
  "editable": true,
  "active": true
 },
 {
  "id": "closeHint",
  "group": "editor",
  "name": "Close hint tooltip",
  "description": "Dismiss the editor hint tooltip when it is visible.",
  "keys": [
   "Esc"
  ],
  "rawKeys": [
   "Escape"
  ],
  "editable": false,
  "active": true
 }
]
)json";

} // namespace key_mappings
