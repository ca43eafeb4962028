#pragma once
// Kadrillo's own toolbar and window icons, drawn with QPainter on a 16-unit grid at 16, 24 and
// 32 pixels: one outline colour, flat fills, the transport buttons in the colours people know
// (green run, blue pause, red stop).

#include <QIcon>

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

}  // namespace kadrillo::app
