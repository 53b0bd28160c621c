import { onBeforeUnmount, onMounted, reactive } from 'vue'

// A right-click menu of one kind ("repo", "file"): where it stands and what
// it was opened on. Any click or right click in the window closes it, except
// the right click that opens it (marked by `open` on its way up), so opening
// one menu closes the other. The menu is kept inside the window when it is
// opened near an edge (width and height are its room).
export function useContextMenu(kind, width, height) {
  const menu = reactive({ visible: false, x: 0, y: 0, target: null })

  function hide(ev) {
    if (ev && ev.zorvaneMenu === kind) return
    menu.visible = false
  }

  function open(ev, target) {
    ev.zorvaneMenu = kind
    menu.x = Math.max(0, Math.min(ev.clientX, window.innerWidth - width))
    menu.y = Math.max(0, Math.min(ev.clientY, window.innerHeight - height))
    menu.target = target
    menu.visible = true
  }

  onMounted(() => {
    window.addEventListener('click', hide)
    window.addEventListener('contextmenu', hide)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('click', hide)
    window.removeEventListener('contextmenu', hide)
  })
  return { menu, open, hide }
}
