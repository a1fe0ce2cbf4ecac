list(APPEND FLASHKIT_CORE_SOURCES
    app/recentfiles.h app/recentfiles.cpp
    app/signalhandoff.h app/signalhandoff.cpp
    app/batch.h app/batch.cpp
    app/batchboard.h app/batchboard.cpp
    app/batchrefusal.h app/batchrefusal.cpp
    app/batchtext.h app/batchtext.cpp
    app/batchsignals.h app/batchsignals.cpp
)
list(APPEND FLASHKIT_WIDGET_SOURCES
    app/applicationcontroller.h app/applicationcontroller.cpp
    app/mainwindow.ui
    app/instancechannel.h app/instancechannel.cpp
    app/gateddialogs.h app/gateddialogs.cpp
    app/helpmenu.h app/helpmenu.cpp
    app/packagewindow.h app/packagewindow.cpp
    app/windowshownreport.h app/windowshownreport.cpp
)
# The production bench: boards programmed as they appear, with serial numbers and a log.
list(APPEND FLASHKIT_CORE_SOURCES
    app/productionplan.h app/productionplan.cpp
    app/productionimage.h app/productionimage.cpp
    app/productionlog.h app/productionlog.cpp
    app/productionbench.h app/productionbench.cpp
    app/batchproduce.h app/batchproduce.cpp
)
list(APPEND FLASHKIT_WIDGET_SOURCES app/productionwindow.h app/productionwindow.cpp
    app/productionsettingsform.h app/productionsettingsform.cpp)
