<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TL</name>
    <message>
        <source>%1 (not connected)</source>
        <translation>%1（未连接）</translation>
    </message>
    <message>
        <source>The chosen device</source>
        <translation>所选设备</translation>
    </message>
    <message>
        <source>The chosen camera</source>
        <translation>所选摄像头</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>跟随系统</translation>
    </message>
    <message>
        <source>Mute</source>
        <translation>静音</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Automatic (built-in first)</source>
        <translation>自动（优先内置摄像头）</translation>
    </message>
    <message>
        <source>Mac desktop (through the app window)</source>
        <translation>Mac 桌面（透过应用窗口）</translation>
    </message>
    <message>
        <source>Test picture (colour bars)</source>
        <translation>测试画面（彩条）</translation>
    </message>
    <message>
        <source>Waiting for Android</source>
        <translation>等待 Android 启动</translation>
    </message>
    <message>
        <source>Warm-up starts once Android is up</source>
        <translation>等 Android 启动完成后开始预热</translation>
    </message>
    <message>
        <source>Warming up in the background</source>
        <translation>正在后台预热</translation>
    </message>
    <message>
        <source>Warm-up paused</source>
        <translation>预热已暂停</translation>
    </message>
    <message>
        <source>Warm-up done: restart to use it</source>
        <translation>预热完成，重新启动后生效</translation>
    </message>
    <message>
        <source>Fully warmed up</source>
        <translation>已全部预热</translation>
    </message>
    <message>
        <source>Warm-up unfinished: it goes on next time</source>
        <translation>预热没做完，下次打开 Tarvel 时继续</translation>
    </message>
    <message>
        <source>This version does not warm up</source>
        <translation>这个版本不预热</translation>
    </message>
    <message>
        <source>Code is copied into each process, so nothing to warm up; it uses more memory.</source>
        <translation>代码复制进每个进程使用，不需要预热；内存占用多一些。</translation>
    </message>
    <message>
        <source>Warming up lets Android's processes share the system's code, saving about 800 MB of memory. Tarvel works as usual meanwhile.</source>
        <translation>预热让各个 Android 进程共享系统代码，能省约 800 MB 内存。没预热完时 Tarvel 照常可用。</translation>
    </message>
    <message>
        <source>%1 of %2 files warmed (%3%), %4 to go</source>
        <translation>已预热 %1 / %2 个文件（%3%），还剩 %4 个</translation>
    </message>
    <message>
        <source>None</source>
        <translation>不使用</translation>
    </message>
    <message>
        <source>Photos, scanning codes, video calls</source>
        <translation>拍照、扫码、视频通话</translation>
    </message>
    <message>
        <source>Voice messages, calls, videos</source>
        <translation>语音消息、通话、录像</translation>
    </message>
    <message>
        <source>Maps, rides, weather, what is nearby</source>
        <translation>地图、打车、天气，附近的人和店</translation>
    </message>
    <message>
        <source>Notifications</source>
        <translation>通知</translation>
    </message>
    <message>
        <source>Android apps' messages in the Mac's Notification Center, with replies</source>
        <translation>Android 应用的消息显示在 Mac 的通知中心，能直接回复</translation>
    </message>
    <message>
        <source>Location</source>
        <translation>定位</translation>
    </message>
    <message>
        <source>Screen Recording</source>
        <translation>屏幕录制</translation>
    </message>
    <message>
        <source>The camera source “Mac desktop”: the screen behind the app's window</source>
        <translation>摄像头选“Mac 桌面”时，拍应用窗口后面的屏幕</translation>
    </message>
    <message>
        <source>its path holds a line break</source>
        <translation>路径里有换行符</translation>
    </message>
    <message>
        <source>the whole disk cannot be shared</source>
        <translation>不能共享整个磁盘</translation>
    </message>
    <message>
        <source>it holds Tarvel's own data</source>
        <translation>里面有 Tarvel 自己的数据</translation>
    </message>
    <message>
        <source>At most 8 folders can be shared</source>
        <translation>最多共享 8 个文件夹</translation>
    </message>
    <message>
        <source>The autostart entry could not be removed.</source>
        <translation>没能删除自动启动项。</translation>
    </message>
    <message>
        <source>General</source>
        <translation>通用</translation>
    </message>
    <message>
        <source>Windows</source>
        <translation>窗口</translation>
    </message>
    <message>
        <source>Input &amp; Devices</source>
        <translation>输入与设备</translation>
    </message>
    <message>
        <source>Files &amp; Sharing</source>
        <translation>文件与共享</translation>
    </message>
    <message>
        <source>Menu Bar &amp; Background</source>
        <translation>菜单栏与后台</translation>
    </message>
    <message>
        <source>Warm-up</source>
        <translation>预热</translation>
    </message>
    <message>
        <source>Privacy &amp; Permissions</source>
        <translation>隐私与权限</translation>
    </message>
    <message>
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>Tarvel Settings</source>
        <translation>Tarvel 设置</translation>
    </message>
    <message>
        <source>Show Tarvel</source>
        <translation>显示 Tarvel</translation>
    </message>
    <message>
        <source>Restart Tarvel</source>
        <translation>重新启动 Tarvel</translation>
    </message>
    <message>
        <source>Quit Tarvel</source>
        <translation>退出 Tarvel</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>Warming up</source>
        <translation>正在预热</translation>
    </message>
    <message>
        <source>Warm-up done: restart Tarvel…</source>
        <translation>预热完成：重新启动 Tarvel…</translation>
    </message>
    <message>
        <source>Could not change the login item</source>
        <translation>没能修改登录项</translation>
    </message>
    <message>
        <source>Share</source>
        <translation>共享</translation>
    </message>
    <message>
        <source>The folders show in the Mac folder of Android's internal storage, where apps can read and write them</source>
        <translation>选的文件夹会出现在 Android 内部存储的 Mac 文件夹里，应用可以读写</translation>
    </message>
    <message>
        <source>A folder was not added</source>
        <translation>有文件夹没有加上</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>Tarvel's own windows and menus; after a restart</source>
        <translation>Tarvel 自己的窗口和菜单；重新启动 Tarvel 后生效</translation>
    </message>
    <message>
        <source>Follow the system</source>
        <translation>跟随系统</translation>
    </message>
    <message>
        <source>Android's language</source>
        <translation>Android 语言</translation>
    </message>
    <message>
        <source>Follow the Mac: apps use the Mac's preferred language; after a restart</source>
        <translation>跟随 Mac：应用里的语言和 Mac 的首选语言一致；重新启动 Tarvel 后生效</translation>
    </message>
    <message>
        <source>Follow the Mac</source>
        <translation>跟随 Mac</translation>
    </message>
    <message>
        <source>Set in Android</source>
        <translation>在 Android 里设置</translation>
    </message>
    <message>
        <source>Device model</source>
        <translation>设备型号</translation>
    </message>
    <message>
        <source>The brand and model apps are told; a tablet gets apps' tablet layouts</source>
        <translation>应用看到的品牌和型号；平板让应用用平板的界面</translation>
    </message>
    <message>
        <source>Takes effect after a restart of Android</source>
        <translation>重新启动 Android 后生效</translation>
    </message>
    <message>
        <source>Open Android windows close; the apps' data stays</source>
        <translation>打开的 Android 窗口会关掉；应用的数据都在</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>重新启动</translation>
    </message>
    <message>
        <source>Open Tarvel at login</source>
        <translation>登录时打开 Tarvel</translation>
    </message>
    <message>
        <source>Android starts after you log in, so apps open at once</source>
        <translation>开机登录后自动启动 Android，打开应用不用再等</translation>
    </message>
    <message>
        <source>Open in the background</source>
        <translation>在后台打开</translation>
    </message>
    <message>
        <source>No launcher window at login</source>
        <translation>登录时不显示启动器窗口</translation>
    </message>
    <message>
        <source>Show the last session's apps at once</source>
        <translation>打开时先显示上次的应用</translation>
    </message>
    <message>
        <source>The icons before Android has started; an app opened meanwhile shows “Starting” and opens once Android is ready</source>
        <translation>不等 Android 启动完就列出图标；这时点开的应用会先显示“正在启动”，Android 就绪后自动打开</translation>
    </message>
    <message>
        <source>Global shortcut</source>
        <translation>全局快捷键</translation>
    </message>
    <message>
        <source>Opens the launcher from any app; again to put it away</source>
        <translation>在任何程序里按下都能打开启动器，再按一次收起</translation>
    </message>
    <message>
        <source>Another app already uses this shortcut; pick another.</source>
        <translation>这组快捷键已被别的程序占用，请换一组。</translation>
    </message>
    <message>
        <source>Open apps in</source>
        <translation>打开应用时</translation>
    </message>
    <message>
        <source>Each app can be switched in the menu bar's View menu; Tarvel remembers</source>
        <translation>每个应用也可以在菜单栏的“显示”里单独切换，Tarvel 会记住</translation>
    </message>
    <message>
        <source>Desktop window</source>
        <translation>电脑窗口</translation>
    </message>
    <message>
        <source>Phone window</source>
        <translation>手机窗口</translation>
    </message>
    <message>
        <source>Reset every app's window size</source>
        <translation>重置所有应用的窗口大小</translation>
    </message>
    <message>
        <source>Forgets the sizes you dragged and each app's own choice; back to the setting above</source>
        <translation>忘掉拖过的大小和每个应用选的窗口，回到上面的设置</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>重置</translation>
    </message>
    <message>
        <source>App windows</source>
        <translation>应用的窗口</translation>
    </message>
    <message>
        <source>Own window: apps take the screen as theirs, so videos can go full screen, the window turning landscape. Split screen: apps are told they share the screen (Android's own answer), and some then refuse full screen. Takes effect at once; one app can be set apart from the launcher's menu or the View menu</source>
        <translation>独立窗口：应用当自己独占屏幕，视频能全屏，全屏时窗口变成横的；分屏窗口：应用当自己和别的应用分屏（Android 原本的说法），有的应用会因此不让全屏。立即生效；单个应用可以在启动器的右键菜单或“显示”菜单里另设</translation>
    </message>
    <message>
        <source>Own window</source>
        <translation>独立窗口</translation>
    </message>
    <message>
        <source>Split screen</source>
        <translation>分屏窗口</translation>
    </message>
    <message>
        <source>Mouse: drags select text, the secondary button opens menus, hovering works. Touch: the pointer is a finger, drags swipe, the secondary button is a long press. One app can be set apart from the launcher's menu or the View menu (%1 switches); hold %2 while dragging for the other one</source>
        <translation>键鼠：鼠标就是鼠标，拖动划选文字、右键出菜单、悬停有反应；触摸：鼠标当手指，拖动就是滑动，右键当长按。单个应用可以在启动器的右键菜单或“显示”菜单里另设（%1 切换）；拖动时按住 %2 临时换成另一种</translation>
    </message>
    <message>
        <source>Wheel: Android's mouse wheel (the default), which may feel floaty in web-based apps. Drag: two fingers on the trackpad and the mouse wheel drag like a finger, and the app does its own fling after. One app can be set apart from the launcher's menu or the Devices menu</source>
        <translation>滚轮：当 Android 的鼠标滚轮（默认），网页类应用里可能发飘；拖动：触控板双指和鼠标滚轮当手指拖动，松手后的惯性由应用自己做，跟手。单个应用可以在启动器的右键菜单或“设备”菜单里另设</translation>
    </message>
    <message>
        <source>Which Mac device plays Android's sound; the system default is the output in Sound settings</source>
        <translation>Android 的声音从哪个设备放出来；跟随系统即 Mac“声音”设置里的输出</translation>
    </message>
    <message>
        <source>The microphone apps record and call with; off, they get silence and the Mac's microphone stays closed</source>
        <translation>应用录音和通话用的麦克风；关闭时应用只录到静音，Mac 的麦克风不打开</translation>
    </message>
    <message>
        <source>The camera apps take pictures, scan and call with; off, black. All three switch at once, also from the Devices menu</source>
        <translation>应用拍照、扫码、视频通话用的摄像头；关闭时是黑画面。三项都立即生效，也在菜单栏的“设备”里</translation>
    </message>
    <message>
        <source>Open in Finder</source>
        <translation>在访达中打开</translation>
    </message>
    <message>
        <source>Android folder</source>
        <translation>Android 文件夹</translation>
    </message>
    <message>
        <source>What apps download and save, and photos (Android's /sdcard); also from the Tarvel menu</source>
        <translation>应用下载、保存的文件和照片（Android 的 /sdcard）；也可以从 Tarvel 菜单打开</translation>
    </message>
    <message>
        <source>Mac folders shared with Android</source>
        <translation>共享给 Android 的 Mac 文件夹</translation>
    </message>
    <message>
        <source>They show in the Mac folder of Android's internal storage (Mac/Downloads, say), where apps can read and write them; galleries leave them out. Changes apply after a restart of Tarvel</source>
        <translation>出现在 Android 内部存储的 Mac 文件夹里（如 Mac/下载），应用可以读写，相册不收录。改动在重新启动 Tarvel 后生效</translation>
    </message>
    <message>
        <source>Add…</source>
        <translation>添加…</translation>
    </message>
    <message>
        <source>%1 (not found)</source>
        <translation>%1（找不到这个文件夹）</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>移除</translation>
    </message>
    <message>
        <source>No folder shared</source>
        <translation>没有共享的文件夹</translation>
    </message>
    <message>
        <source>Copying between the Mac and Android: with formatting carries rich text (HTML), plain text the text alone. One app can also be set to plain text from the launcher's menu or the Edit menu</source>
        <translation>在 Mac 和 Android 之间拷贝时：带格式即带上富文本（HTML），纯文本只传文字。也可以在启动器的右键菜单或“编辑”菜单里让单个应用只传纯文本</translation>
    </message>
    <message>
        <source>With formatting</source>
        <translation>带格式</translation>
    </message>
    <message>
        <source>Plain text</source>
        <translation>纯文本</translation>
    </message>
    <message>
        <source>Open web links</source>
        <translation>打开网页链接</translation>
    </message>
    <message>
        <source>Web links Android apps open: Mac browser hands them to the Mac's default browser; In Android shows them in a plain web window. Pages an app shows inside itself (articles in WeChat, Douyin) stay there</source>
        <translation>Android 应用打开的网页链接：Mac 浏览器即交给 Mac 的默认浏览器；Android 内用一个简单的网页窗口打开。应用在自己界面里打开的网页（如微信、抖音里的文章）不受影响</translation>
    </message>
    <message>
        <source>Mac browser</source>
        <translation>Mac 浏览器</translation>
    </message>
    <message>
        <source>In Android</source>
        <translation>Android 内</translation>
    </message>
    <message>
        <source>Show Tarvel in the menu bar</source>
        <translation>在菜单栏显示 Tarvel</translation>
    </message>
    <message>
        <source>Open the launcher, see the warm-up, quit</source>
        <translation>从菜单栏打开启动器、看预热进度、退出</translation>
    </message>
    <message>
        <source>Hide from the Dock when every window is closed</source>
        <translation>关掉所有窗口后不在程序坞显示</translation>
    </message>
    <message>
        <source>Only the menu bar icon stays</source>
        <translation>只留菜单栏图标</translation>
    </message>
    <message>
        <source>When every window is closed</source>
        <translation>关掉所有窗口后</translation>
    </message>
    <message>
        <source>Running: apps open at once. Paused: no CPU, it goes on when a window opens</source>
        <translation>后台运行时再打开应用不用等开机；暂停时不占 CPU，打开窗口立刻继续</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>保持运行</translation>
    </message>
    <message>
        <source>Pause Android after 30 s</source>
        <translation>30 秒后暂停 Android（省电）</translation>
    </message>
    <message>
        <source>Pausing and keeping running apply after a restart of Tarvel.</source>
        <translation>暂停和保持运行都在重新启动 Tarvel 后生效。</translation>
    </message>
    <message>
        <source>Restart to free memory</source>
        <translation>重新启动以释放内存</translation>
    </message>
    <message>
        <source>Apps opened from now on use the warm-up already; Android's long-running system processes do after a restart, about 800 MB less memory. Open Android windows close.</source>
        <translation>之后打开的应用已经在用预热的结果；一直开着的系统进程要重新启动后才用上，内存再少用约 800 MB。打开的 Android 窗口会关掉。</translation>
    </message>
    <message>
        <source>Restart by itself when idle</source>
        <translation>空闲时自动重新启动</translation>
    </message>
    <message>
        <source>Once warmed up, when every window has been closed for a minute, Tarvel restarts in the background without showing a window</source>
        <translation>预热完成后，所有窗口都关掉一分钟时，在后台重新启动一次，不弹出窗口</translation>
    </message>
    <message>
        <source>Warming up lets macOS check Android's system code ahead of time (each file is checked once, one at a time). Tarvel works as usual meanwhile; paused, it goes on next time.</source>
        <translation>预热是让 macOS 提前检查一遍 Android 的系统代码（每个文件第一次用时要检查一次，只能一个一个来）。预热期间 Tarvel 照常可用；暂停后下次打开会接着做。</translation>
    </message>
    <message>
        <source>All asked</source>
        <translation>都问过了</translation>
    </message>
    <message>
        <source>%1 not asked yet: macOS asks for each in turn</source>
        <translation>还有 %1 项没问过：一项一项弹出系统的询问</translation>
    </message>
    <message>
        <source>Ask for All…</source>
        <translation>全部请求…</translation>
    </message>
    <message>
        <source>Allow ahead</source>
        <translation>预先允许</translation>
    </message>
    <message>
        <source>✓ Allowed</source>
        <translation>✓ 已允许</translation>
    </message>
    <message>
        <source>Allow…</source>
        <translation>允许…</translation>
    </message>
    <message>
        <source>Open System Settings…</source>
        <translation>打开系统设置…</translation>
    </message>
    <message>
        <source>. Refused: turn Tarvel on in System Settings</source>
        <translation>。已被拒绝：在系统设置里打开 Tarvel</translation>
    </message>
    <message>
        <source>Tarvel hands the Mac's camera, microphone and location to an Android app only while it uses them. Allowed here, nothing asks in the middle of a call.</source>
        <translation>Android 应用用到时，Tarvel 才把 Mac 的摄像头、麦克风、位置交给它，用完就关。先在这里允许，用的时候就不会再弹出询问。</translation>
    </message>
    <message>
        <source>Android apps, native on your Mac</source>
        <translation>在 Mac 上原生运行 Android 应用</translation>
    </message>
    <message>
        <source>Show in Finder</source>
        <translation>在访达中显示</translation>
    </message>
    <message>
        <source>Android system and data</source>
        <translation>Android 系统和数据</translation>
    </message>
    <message>
        <source>(none yet)</source>
        <translation>（还没有）</translation>
    </message>
    <message>
        <source>Uninstall Tarvel…</source>
        <translation>卸载 Tarvel…</translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation>卸载</translation>
    </message>
    <message>
        <source>Removes Tarvel and its Android system; the data can stay</source>
        <translation>删除 Tarvel 和它的 Android 系统文件；数据可以选择保留</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>None in this installation</source>
        <translation>这个安装里没有机型</translation>
    </message>
</context>
</TS>
