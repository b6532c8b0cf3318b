import QtQuick
import Korvalinth.Ui
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// "Incoming file": open exactly while an offer is pending. Accept or Decline
// answer it; closing it any other way while the offer is still pending
// declines it. An offer that goes away by itself just closes the alert.
Dialog {
    id: alert
    objectName: "incomingFileAlert"
    property var offer
    readonly property bool offerPending: Values.present(offer)
    signal acceptRequested()
    signal declineRequested()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 400
    padding: 20
    topPadding: 8
    title: "Incoming file"
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        radius: 12
        color: Theme.secondaryBackground
        border.width: 0.5
        border.color: Theme.separator
    }
    header: StyledText {
        text: alert.title
        padding: 20
        bottomPadding: 4
        font.pixelSize: Theme.headlineSize
        font.weight: Font.DemiBold
    }

    onOfferPendingChanged: offerPending ? open() : close()
    Component.onCompleted: if (offerPending) open()
    onClosed: if (offerPending) declineRequested()

    contentItem: StyledText {
        objectName: "incomingFileMessage"
        text: alert.offerPending ? ViewFormat.incomingFileMessage(alert.offer.name, alert.offer.size) : ""
        wrapMode: Text.Wrap
        font.pixelSize: Theme.calloutSize
    }

    footer: DialogButtonBox {
        padding: 14
        background: null
        Button {
            objectName: "acceptButton"
            text: "Accept"
            onClicked: { alert.acceptRequested(); alert.close() }
        }
        Button {
            objectName: "declineButton"
            text: "Decline"
            onClicked: { alert.declineRequested(); alert.close() }
        }
    }
}
