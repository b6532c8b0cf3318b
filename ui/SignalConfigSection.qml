import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvalinth.Ui
import "Values.js" as Values

// The Network section: the signalling server (a saved one replaces the
// automatic choice at once, an empty one returns to it), the console's base
// URL, and the stored proxy settings.
ColumnLayout {
    id: section
    objectName: "signalConfigSection"
    required property QtObject env
    readonly property QtObject settings: env.settings

    property string manualServer: ""
    property bool savingServer: false
    property bool savingProxy: false
    property string consoleServer: ""
    property bool savingConsole: false
    // Why the last Save of the Server URL stored nothing.
    property string serverError: ""

    readonly property string trimmedServer: ServerUrls.trimmed(manualServer)
    readonly property var serverVerdict: ServerUrls.check(trimmedServer)
    readonly property bool hasCustomServer: !!settings && settings.customSignalServer.length > 0
    readonly property string consoleWarning: ServerUrls.consoleWarning(ServerUrls.trimmed(consoleServer))

    function loadFields() {
        if (settings && settings.customSignalServer.length > 0) manualServer = settings.customSignalServer
        else if (env.socket && Values.present(env.socket.serverURL)) manualServer = String(env.socket.serverURL)
        else manualServer = ""
        consoleServer = settings ? settings.customConsoleServer : ""
    }
    Component.onCompleted: loadFields()

    function saveSignalServer() {
        const trimmed = trimmedServer
        if (trimmed.length > 0 && !serverVerdict.accepted) {
            serverError = serverVerdict.error
            return
        }
        serverError = ""
        savingServer = true
        settings.storeCustomSignalServer(trimmed)
        env.actions.applySignalServer(section, trimmed, function () { section.savingServer = false })
    }

    function saveConsoleServer() {
        const trimmed = ServerUrls.trimmed(consoleServer)
        settings.storeCustomConsoleServer(trimmed)
        savingConsole = true
        env.actions.applyConsoleServer(section, trimmed, function () { section.savingConsole = false })
    }

    function saveProxy() {
        savingProxy = true
        proxySaved.restart()
    }
    Timer {
        id: proxySaved
        interval: 200
        onTriggered: section.savingProxy = false
    }

    function loginStatusText() {
        const auth = env.authState
        switch (Values.phaseName(auth ? auth.phase : undefined)) {
        case "loggedOut": return Values.present(auth.loginError) ? String(auth.loginError) : "not signed in"
        case "loggingIn": return "signing in…"
        case "loggedIn": return auth.user && Values.present(auth.user.email) ? String(auth.user.email) : "signed in"
        default: return "…"
        }
    }

    spacing: 24

    SettingsCard {
        objectName: "signalServerCard"
        title: "Signal Server"
        icon: "antenna.radiowaves.left.and.right"
        spacing: 12

        LabeledRow {
            id: serverRow
            label: "Server URL"
            hint: "Override automatic discovery"

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        objectName: "serverUrlField"
                        Layout.fillWidth: true
                        text: section.manualServer
                        placeholderText: "https://signal.example.com"
                        Accessible.name: serverRow.label
                        font.pixelSize: Theme.calloutSize
                        selectByMouse: true
                        onTextEdited: {
                            section.manualServer = text
                            section.serverError = ""
                        }
                    }
                    Button {
                        objectName: "saveServerButton"
                        text: section.savingServer ? "Saving…" : "Save"
                        Accessible.name: text
                        Accessible.description: "Server URL"
                        enabled: !section.savingServer
                                 && (section.trimmedServer.length > 0 || section.hasCustomServer)
                        onClicked: section.saveSignalServer()
                    }
                }
                StyledText {
                    objectName: "serverUrlError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: section.serverError
                    color: Theme.red
                    font.pixelSize: Theme.captionSize
                    wrapMode: Text.Wrap
                }
                StyledText {
                    objectName: "serverUrlWarning"
                    Layout.fillWidth: true
                    visible: text.length > 0 && section.serverError.length === 0
                    text: section.serverVerdict.warning
                    color: Theme.orange
                    font.pixelSize: Theme.captionSize
                    wrapMode: Text.Wrap
                }
            }
        }
        LabeledRow {
            label: "Current"
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Rectangle {
                    objectName: "currentServerDot"
                    readonly property bool connected: !!section.env.socket && section.env.socket.isConnected === true
                    width: 6; height: 6; radius: 3
                    color: connected ? Theme.green : Theme.orange
                }
                StyledText {
                    objectName: "currentServerText"
                    Layout.fillWidth: true
                    text: section.env.socket && Values.present(section.env.socket.serverURL)
                          ? String(section.env.socket.serverURL) : "—"
                    font.family: Theme.monospaceFamily
                    font.pixelSize: Theme.calloutSize
                    color: Theme.secondaryText
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
            }
        }
    }

    SettingsCard {
        objectName: "accountServerCard"
        title: "Account Server"
        icon: "person.badge.key"
        spacing: 12

        LabeledRow {
            id: consoleRow
            label: "Console URL"
            hint: "device-auth 后端;留空=生产 " + (section.env.defaultConsoleHost || "") + "。改后重新登录生效"

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        objectName: "consoleUrlField"
                        Layout.fillWidth: true
                        text: section.consoleServer
                        placeholderText: "https://… (留空=生产)"
                        Accessible.name: consoleRow.label
                        font.pixelSize: Theme.calloutSize
                        selectByMouse: true
                        onTextEdited: section.consoleServer = text
                    }
                    Button {
                        objectName: "saveConsoleButton"
                        text: section.savingConsole ? "Saving…" : "Save"
                        Accessible.name: text
                        Accessible.description: "Console URL"
                        enabled: !section.savingConsole
                        onClicked: section.saveConsoleServer()
                    }
                }
                // Always laid out, empty when there is nothing to warn of:
                // the hint beside it is taller, and the row's layout does not
                // follow a line that comes and goes here.
                StyledText {
                    objectName: "consoleUrlWarning"
                    Layout.fillWidth: true
                    text: section.consoleWarning
                    color: Theme.orange
                    font.pixelSize: Theme.captionSize
                    wrapMode: Text.Wrap
                }
            }
        }
        LabeledRow {
            label: "Login"
            StyledText {
                objectName: "loginStatusText"
                Layout.fillWidth: true
                text: section.loginStatusText()
                color: Theme.secondaryText
                font.pixelSize: Theme.calloutSize
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideMiddle
            }
        }
    }

    SettingsCard {
        objectName: "proxyCard"
        title: "Proxy"
        icon: "shield.lefthalf.filled"
        spacing: 12

        SwitchRow {
            label: "Enable proxy"
            switchName: "proxyEnabledSwitch"
            checked: !!section.settings && section.settings.proxyEnabled
            onToggled: function (value) { section.settings.proxyEnabled = value }
        }
        LabeledRow {
            id: proxyRow
            label: "Address"
            hint: "Tunneling traffic through this HTTP/SOCKS proxy"

            TextField {
                objectName: "proxyAddressField"
                Layout.preferredWidth: 220
                text: section.settings ? section.settings.proxyServer : ""
                placeholderText: "http://user:pass@host:port"
                Accessible.name: proxyRow.label
                font.pixelSize: Theme.calloutSize
                selectByMouse: true
                enabled: !!section.settings && section.settings.proxyEnabled
                onTextEdited: section.settings.storeProxyServer(text)
            }
            Button {
                objectName: "saveProxyButton"
                text: section.savingProxy ? "Saving…" : "Save"
                Accessible.name: text
                Accessible.description: "Proxy address"
                enabled: !section.savingProxy
                onClicked: section.saveProxy()
            }
        }
        StyledText {
            objectName: "proxyNote"
            Layout.fillWidth: true
            text: "代理目前仅持久化设置;URLSession 自动注入将在后续接入。"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }
}
