import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    required property QtObject env

    title: "Korvalinth"
    width: 960
    height: 640
    minimumWidth: 720
    minimumHeight: 480
    visible: true

    onVisibleChanged: if (visible) env.start()

    RootView {
        anchors.fill: parent
        env: window.env
    }
}
