#pragma once
// Kadrillo's own toolbar and window icons, drawn with QPainter on a 16-unit grid at 16 to 48
// pixels (the window's icon up to 256, and as the installed icons: tools/icon_png.cpp): one
// outline colour, flat fills, the transport buttons in the colours people know
// (green run, blue pause, red stop).

#include <QIcon>
#include <QPixmap>

namespace kadrillo::app {

enum class ToolIcon {
    Open,             // a folder
    Start,            // a play triangle
    Pause,            // two bars
    Stop,             // a square
    FramePrev,        // a bar and a triangle pointing back
    FrameNext,        // a triangle pointing forward and a bar
    ConvertFrame,     // one picture
    ConvertSequence,  // a stack of pictures
    ConvertAvi,       // a film strip
    Application,      // the window's icon: a film strip with one frame lit
};

QIcon MakeToolIcon(ToolIcon kind);

// One icon drawn at `size` pixels square, on a transparent ground. Needs a QGuiApplication.
QPixmap RenderToolIcon(ToolIcon kind, int size);

}  // namespace kadrillo::app
