import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// The sign-in prompt of the Device page while nobody is signed in.
Card {
    id: hero
    objectName: "signInHero"
    required property QtObject env
    property bool signingIn: false
    readonly property var loginError: env.authState ? env.authState.loginError : undefined

    padding: 16
    radius: 14

    ColumnLayout {
        width: parent.width
        spacing: 16

        Item { Layout.preferredHeight: 52 - 16 }

        BusyIndicator {
            objectName: "signingInProgress"
            visible: hero.signingIn
            running: visible
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
        }
        StyledText {
            visible: hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            text: "Signing in…"
            font.pixelSize: Theme.title3Size
            font.weight: Font.DemiBold
        }
        StyledText {
            visible: hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(implicitWidth, 360)
            text: "Finish signing in in your browser, then come back here."
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Button {
            objectName: "cancelSignInButton"
            visible: hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            text: "Cancel"
            Accessible.name: text
            onClicked: hero.env.actions.cancelSignIn()
        }

        Symbol {
            visible: !hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            name: "person.badge.key.fill"
            color: Theme.accentColor
            size: 46
        }
        StyledText {
            visible: !hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            text: "Sign in to start"
            font.pixelSize: Theme.title2Size
            font.weight: Font.DemiBold
        }
        StyledText {
            visible: !hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(implicitWidth, 360)
            text: "Korvalinth needs you to sign in before this computer can be hosted. After signing in you'll get a Device ID and Access Code to share."
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        ProminentButton {
            objectName: "signInButton"
            visible: !hero.signingIn
            Layout.alignment: Qt.AlignHCenter
            text: "Sign In"
            labelMaximumWidth: 180
            onClicked: hero.env.actions.signIn()
        }
        StyledText {
            objectName: "loginErrorText"
            visible: !hero.signingIn && Values.present(hero.loginError)
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(implicitWidth, 360)
            text: Values.present(hero.loginError) ? hero.loginError : ""
            font.pixelSize: Theme.captionSize
            color: Theme.red
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }

        Item { Layout.preferredHeight: 52 - 16 }
    }
}
