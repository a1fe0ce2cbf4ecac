list(APPEND FLASHKIT_WIDGET_SOURCES
    session/sessionhost.h
    session/sessioncontrols.h session/sessioncontrols.cpp
    session/sessionterminalactions.h session/sessionterminalactions.cpp
    session/boardmemory.h session/boardmemory.cpp
    session/controlbindings.h session/controlbindings.cpp
    session/console.h session/console.cpp
    session/consolerunnerclient.h session/consolerunnerclient.cpp
    session/sessionterminal.h session/sessionterminal.cpp
    session/sessionterminalwindow.h session/sessionterminalwindow.cpp
    session/tabfirstshow.h session/tabfirstshow.cpp
    session/porthandoff.h session/porthandoff.cpp
    session/sessionruns.h session/sessionruns.cpp
    session/sessionboard.h session/sessionboard.cpp
    session/sessionusbprogrammers.h session/sessionusbprogrammers.cpp
    session/portmenuchoice.h session/portmenuchoice.cpp
    session/sessioncontroller.h session/sessioncontroller.cpp session/sessionwindow.ui
    session/sessionsettingsform.h session/sessionsettingsform.cpp
    session/sessionfilechoosers.h session/sessionfilechoosers.cpp
    session/sessionruncontrols.h session/sessionruncontrols.cpp
    session/sessioncloser.h session/sessioncloser.cpp
    session/runfeedbackview.h session/runfeedbackview.cpp
    session/eventlooppause.h session/eventlooppause.cpp
    session/sessionportmenus.h session/sessionportmenus.cpp
    session/sessionsaver.h session/sessionsaver.cpp
    session/terminalwindow.ui
    session/fusewindow.h session/fusewindow.cpp session/fusewindow.ui
)
list(APPEND FLASHKIT_WIDGET_SOURCES
    session/imagebar.h session/imagebar.cpp
    session/sessionimagebars.h session/sessionimagebars.cpp
)
