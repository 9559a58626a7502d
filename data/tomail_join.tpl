Hello,

Someone, perhaps you, asked for the new articles of the newsgroup ||group||
to be mailed to this address. To start receiving them, open this link:

  ||confirmurl||

If you did not ask for this, ignore this mail: nothing more will be sent to you,
and the request is forgotten after seven days.

Every mail of ||group|| that follows ends with a link that stops the mailing again.
