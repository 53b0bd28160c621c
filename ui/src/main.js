import { createApp } from 'vue'
import { kit } from './kit.js'
import './styles/global.css'
import App from './App.vue'

createApp(App).use(kit).mount('#app')
