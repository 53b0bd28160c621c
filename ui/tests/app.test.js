// The page frame on the demo back end, and without any back end.
import { expect, test } from 'vitest'
import { connected } from '../src/api/index.js'
import { mountApp, useFreshPage, wrapper } from './support.js'

useFreshPage()

test('without a usable token the page says how to open it, and offers nothing to act on', async () => {
  connected.value = false
  try {
    await mountApp()
    expect(wrapper.find('.frame-body').exists()).toBe(false)
    expect(wrapper.find('.no-backend').text()).toBe(
      '此页面需要 zorvane-cli serve 输出的完整地址（含令牌）才能连接本机服务',
    )
    expect(wrapper.text()).toBe('Zorvane此页面需要 zorvane-cli serve 输出的完整地址（含令牌）才能连接本机服务')
    expect(wrapper.findAll('button, input, a, [tabindex]')).toHaveLength(0)
  } finally {
    connected.value = true
  }
})
